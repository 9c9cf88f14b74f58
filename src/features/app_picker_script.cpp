// The picker dialog run by Windows PowerShell: installed apps found from the shortcuts of the
// Start menu and the desktops, a search over them, and buttons for any program or folder. It
// writes the chosen path to standard output without a line end, and nothing when cancelled.

#include "features/app_picker.hpp"

namespace ovrim::features {

// The view points into a string literal and never expires. The script starts its shortcut search
// in a second PowerShell instance and polls it from a 100 ms timer, so the form stays responsive
// and a failed search only changes the status text. Rebuild refills the list on each search edit
// and once when the search ends. Each way of choosing goes through Choose, which stores the path
// and closes the form with OK; without both, nothing is written and run_app_picker sees a cancel.
// Shared values sit in the $state table because a plain assignment inside a handler would stay
// local to it.
std::string_view app_picker_script() {
  // UTF-8 without a byte order mark is needed because run_app_picker takes the output bytes as the
  // path. Discovery lists only existing .exe targets on a drive letter; its filters do not apply
  // to the two buttons. Its folder prefixes end in a backslash, so C:\Windows does not also
  // exclude C:\WindowsTools\a.exe. Only the two Programs folders are searched recursively. The
  // seen set ignores case, so the first shortcut to a target supplies its name. When editing, keep
  // the closing mark of the embedded C# text at the start of its line, or PowerShell cannot parse
  // the script.
  return R"ps($ErrorActionPreference = 'Stop'
Add-Type -AssemblyName System.Windows.Forms
Add-Type -AssemblyName System.Drawing
[System.Windows.Forms.Application]::EnableVisualStyles()
[Console]::OutputEncoding = New-Object System.Text.UTF8Encoding $false
$ru = $env:OVRIM_PICKER_LANGUAGE -eq 'ru'
function T([string]$en, [string]$other) { if ($ru) { $other } else { $en } }
$state = @{ apps = @(); loaded = $false; chosen = $null }

$form = New-Object System.Windows.Forms.Form
$form.Text = T 'Choose an app' 'Выберите приложение'
$form.Font = [System.Drawing.SystemFonts]::MessageBoxFont
$form.AutoScaleMode = [System.Windows.Forms.AutoScaleMode]::Dpi
$form.StartPosition = [System.Windows.Forms.FormStartPosition]::CenterScreen
$form.ClientSize = New-Object System.Drawing.Size 610, 410
$form.MinimumSize = New-Object System.Drawing.Size 480, 340
$form.MinimizeBox = $false

function Place($control, [int]$x, [int]$y, [int]$w, [int]$h, [string]$anchor) {
  $control.Location = New-Object System.Drawing.Point $x, $y
  $control.Size = New-Object System.Drawing.Size $w, $h
  $control.Anchor = [System.Windows.Forms.AnchorStyles]$anchor
  $form.Controls.Add($control)
}

$label = New-Object System.Windows.Forms.Label
$label.Text = T 'Search installed apps' 'Поиск по установленным приложениям'
Place $label 16 14 570 20 'Top, Left, Right'
$search = New-Object System.Windows.Forms.TextBox
$search.AccessibleName = $label.Text
Place $search 16 36 578 26 'Top, Left, Right'
$list = New-Object System.Windows.Forms.ListView
$list.View = [System.Windows.Forms.View]::Details
$list.FullRowSelect = $true
$list.MultiSelect = $false
$list.HideSelection = $false
[void]$list.Columns.Add((T 'App' 'Приложение'), 170)
[void]$list.Columns.Add((T 'Location' 'Расположение'), 400)
Place $list 16 69 578 211 'Top, Bottom, Left, Right'
$status = New-Object System.Windows.Forms.Label
$status.Text = T 'Looking for installed apps…' 'Ищем установленные приложения…'
Place $status 16 285 578 20 'Bottom, Left, Right'
$program = New-Object System.Windows.Forms.Button
$program.Text = T 'Choose program…' 'Выбрать программу…'
Place $program 16 310 153 30 'Bottom, Left'
$folder = New-Object System.Windows.Forms.Button
$folder.Text = T 'Choose folder…' 'Выбрать папку…'
Place $folder 176 310 139 30 'Bottom, Left'
$hint = New-Object System.Windows.Forms.Label
$hint.Text = T 'A folder includes programs in its subfolders.' 'Папка включает программы во всех её подпапках.'
Place $hint 16 344 578 20 'Bottom, Left, Right'
$add = New-Object System.Windows.Forms.Button
$add.Text = T 'Add' 'Добавить'
$add.Enabled = $false
Place $add 400 367 94 30 'Bottom, Right'
$cancel = New-Object System.Windows.Forms.Button
$cancel.Text = T 'Cancel' 'Отмена'
$cancel.DialogResult = [System.Windows.Forms.DialogResult]::Cancel
Place $cancel 500 367 94 30 'Bottom, Right'
$form.AcceptButton = $add
$form.CancelButton = $cancel

function Choose([string]$path) {
  $state.chosen = $path
  $form.DialogResult = [System.Windows.Forms.DialogResult]::OK
  $form.Close()
}

function Rebuild {
  $add.Enabled = $false
  $list.BeginUpdate()
  $list.Items.Clear()
  $compare = [Globalization.CultureInfo]::CurrentCulture.CompareInfo
  foreach ($app in $state.apps) {
    $text = $app.Name + ' ' + $app.Path
    if ($compare.IndexOf($text, $search.Text, [Globalization.CompareOptions]::IgnoreCase) -ge 0) {
      $item = New-Object System.Windows.Forms.ListViewItem ([string]$app.Name)
      [void]$item.SubItems.Add([string]$app.Path)
      $item.Tag = [string]$app.Path
      [void]$list.Items.Add($item)
    }
  }
  $list.EndUpdate()
  if ($state.loaded) {
    if ($list.Items.Count -gt 0) { $status.Text = '' }
    else { $status.Text = T 'No matching apps. Choose a program or folder below.' 'Приложения не найдены. Выберите программу или папку ниже.' }
  }
}

$list.Add_Resize({
  $list.Columns[1].Width = [Math]::Max(180, $list.ClientSize.Width - $list.Columns[0].Width - 5)
})
$search.Add_TextChanged({ Rebuild })
$search.Add_KeyDown({
  if ($_.KeyCode -eq [System.Windows.Forms.Keys]::Down -and $list.Items.Count -gt 0) {
    [void]$list.Focus()
    $list.Items[0].Selected = $true
    $list.Items[0].Focused = $true
    $_.Handled = $true
    $_.SuppressKeyPress = $true
  }
})
$list.Add_SelectedIndexChanged({ $add.Enabled = $list.SelectedItems.Count -gt 0 })
$add.Add_Click({ if ($list.SelectedItems.Count -gt 0) { Choose $list.SelectedItems[0].Tag } })
$list.Add_DoubleClick({ if ($list.SelectedItems.Count -gt 0) { Choose $list.SelectedItems[0].Tag } })
$program.Add_Click({
  $dialog = New-Object System.Windows.Forms.OpenFileDialog
  try {
    $dialog.Filter = (T 'Programs' 'Программы') + ' (*.exe)|*.exe'
    if ($dialog.ShowDialog($form) -eq [System.Windows.Forms.DialogResult]::OK) { Choose $dialog.FileName }
  } finally { $dialog.Dispose() }
})
$folder.Add_Click({
  $dialog = New-Object System.Windows.Forms.FolderBrowserDialog
  try {
    $dialog.Description = $hint.Text
    $dialog.ShowNewFolderButton = $false
    if ($dialog.ShowDialog($form) -eq [System.Windows.Forms.DialogResult]::OK) { Choose $dialog.SelectedPath }
  } finally { $dialog.Dispose() }
})

# Discovery reads shortcuts only; it never opens what they point to.
$discovery = {
  param([string]$self, [string]$systemRoot)
  $shell = New-Object -ComObject WScript.Shell
  $selfFolder = [IO.Path]::GetDirectoryName($self).TrimEnd('\') + '\'
  $systemFolder = $systemRoot.TrimEnd('\') + '\'
  $seen = New-Object 'System.Collections.Generic.HashSet[string]' ([StringComparer]::OrdinalIgnoreCase)
  $found = New-Object 'System.Collections.Generic.List[object]'
  foreach ($name in 'Programs', 'CommonPrograms', 'DesktopDirectory', 'CommonDesktopDirectory') {
    $where = [Environment]::GetFolderPath($name)
    if ([string]::IsNullOrEmpty($where)) { continue }
    $links = Get-ChildItem -LiteralPath $where -Filter '*.lnk' -File -Recurse:($name -like '*Programs') -ErrorAction SilentlyContinue
    foreach ($link in $links) {
      try {
        $target = [string]$shell.CreateShortcut($link.FullName).TargetPath
        if ($target -notmatch '^[A-Za-z]:\\' -or $target -notmatch '(?i)\.exe$') { continue }
        if ($target.StartsWith($systemFolder, [StringComparison]::OrdinalIgnoreCase)) { continue }
        if ($target -match '(?i)\\WindowsApps\\Microsoft\.') { continue }
        if ([IO.Path]::GetFileName($target) -match '(?i)^(unins\d+|uninstall|msedge_proxy|chrome_proxy)\.exe$') { continue }
        if ($target.StartsWith($selfFolder, [StringComparison]::OrdinalIgnoreCase)) { continue }
        if (-not $seen.Add($target)) { continue }
        if (-not [IO.File]::Exists($target)) { continue }
        $found.Add([pscustomobject]@{ Name = [IO.Path]::GetFileNameWithoutExtension($link.Name); Path = $target })
      } catch { }
    }
  }
  $found
}
$runner = [PowerShell]::Create()
$timer = New-Object System.Windows.Forms.Timer
try {
  [void]$runner.AddScript($discovery.ToString()).AddArgument($env:OVRIM_PICKER_SELF).AddArgument($env:SystemRoot)
  $pending = $runner.BeginInvoke()
  $timer.Interval = 100
  $timer.Add_Tick({
    if (-not $pending.IsCompleted) { return }
    $timer.Stop()
    try {
      $state.apps = @($runner.EndInvoke($pending) | Sort-Object -Property Name, Path)
      $state.loaded = $true
      Rebuild
    } catch {
      $status.Text = T 'Could not load apps. Choose a program or folder below.' 'Не удалось загрузить приложения. Выберите программу или папку ниже.'
    }
  })
  $form.Add_Shown({
    [void]$search.Focus()
    $timer.Start()
    $form.Activate()
  })
  if ($env:OVRIM_PICKER_OWNER) {
    Add-Type -ReferencedAssemblies System.Windows.Forms -TypeDefinition @'
public class PickerOwner : System.Windows.Forms.IWin32Window {
  private readonly System.IntPtr handle;
  public PickerOwner(System.IntPtr handle) { this.handle = handle; }
  public System.IntPtr Handle { get { return handle; } }
}
'@
    $owner = New-Object PickerOwner ([IntPtr][Int64][UInt64]$env:OVRIM_PICKER_OWNER)
    $result = $form.ShowDialog($owner)
  } else {
    $result = $form.ShowDialog()
  }
  if ($result -eq [System.Windows.Forms.DialogResult]::OK -and $null -ne $state.chosen) {
    [Console]::Out.Write($state.chosen)
  }
} finally {
  $timer.Dispose()
  $form.Dispose()
  $runner.Dispose()
}
)ps";
}

}  // namespace ovrim::features
