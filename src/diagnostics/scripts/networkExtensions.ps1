Get-NetAdapterBinding -AllBindings | Select-Object Name,InterfaceDescription,ComponentID,Enabled | ConvertTo-Json -Compress
