try { $events=@(Get-WinEvent -FilterHashtable @{LogName='Application';Id=1000,1001,1002;StartTime=(Get-Date).AddDays(-7)} -MaxEvents 256 -ErrorAction Stop) } catch { if ([string]$_.FullyQualifiedErrorId -like 'NoMatchingEventsFound*') { $events=@() } else { throw } }
$kept=@()
foreach ($e in $events) {
  $d=@{}
  foreach ($n in @(([xml]$e.ToXml()).Event.EventData.Data)) { if ($n -and $n.Name) { $d[[string]$n.Name]=[string]$n.'#text' } }
  if ($e.Id -eq 1001 -and $d['EventName'] -eq 'APPCRASH') { $d['AppName']=$d['P1']; $d['ModuleName']=$d['P4']; $d['ModuleVersion']=$d['P5']; $d['ExceptionCode']=$d['P7']; $d['FaultingOffset']=$d['P8'] }
  if ([string]$d['AppName'] -match '^(ardenix|quillet|ZAVUvevad|OvrimVPN|tormane|velmora|ovrim|plorn)\.exe$') {
    $module=[string]$d['ModuleName']; if ($module) { $module=$module.Substring($module.LastIndexOfAny([char[]]@('\','/'))+1) }
    $kept+=@{id=$e.Id;time=$e.TimeCreated.ToUniversalTime().ToString('o');app=$d['AppName'];module=$module;moduleVersion=$d['ModuleVersion'];exceptionCode=$d['ExceptionCode'];offset=$d['FaultingOffset'];processId=$d['ProcessId'];reportId=$d['IntegratorReportId']}
  }
}
ConvertTo-Json -InputObject @{records=@($kept | Select-Object -First 5);scanned=$events.Count;scanLimit=256;requestedDays=7;bounded=($events.Count -ge 256 -or $kept.Count -gt 5)} -Depth 4 -Compress
