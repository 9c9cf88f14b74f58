Get-CimInstance Win32_Service -Filter "Name='OvrimVPN'" | Select-Object State,StartMode,ExitCode,ProcessId | ConvertTo-Json -Compress
