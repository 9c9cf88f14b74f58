$p=Get-Process -Id COLLECTOR_PID
$w=[string]$env:windir; $pf=[string]$env:ProgramFiles; $u=[string]$env:USERPROFILE
$list=@()
foreach ($m in @($p.Modules | Select-Object -First 128)) {
  $f=[string]$m.FileName
  if ($w -and $f.StartsWith($w,[StringComparison]::OrdinalIgnoreCase)) { $c='system' } elseif ($pf -and $f.StartsWith($pf,[StringComparison]::OrdinalIgnoreCase)) { $c='programFiles' } elseif ($u -and $f.StartsWith($u,[StringComparison]::OrdinalIgnoreCase)) { $c='user' } else { $c='other' }
  $status='notCollected'; $thumb=$null
  if ($c -ne 'system' -and $list.Count -lt 16) { try { $s=Get-AuthenticodeSignature -FilePath $f -ErrorAction SilentlyContinue; if ($s) { $status=[string]$s.Status; if ($s.SignerCertificate) { $thumb=$s.SignerCertificate.Thumbprint } } } catch { } }
  $list+=@{name=$m.ModuleName;version=$m.FileVersion;base=$m.BaseAddress.ToInt64();size=$m.ModuleMemorySize;locationCategory=$c;signatureStatus=$status;signerThumbprint=$thumb}
}
ConvertTo-Json -InputObject @{scope='collector process';processId=COLLECTOR_PID;modules=@($list)} -Depth 4 -Compress
