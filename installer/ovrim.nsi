; The Ovrim VPN installer: puts the programs into the fixed installation folder, drives the
; service program's verbs around the copy so that a running service, routing core and app release
; their files and come back at the new version, locks the folder down, registers the service, the
; URL protocol, the shortcuts and the uninstall entry, installs the WebView2 runtime when it is
; missing, and writes the uninstaller. Run silently with /UPDATE by the service updater, it updates.
;
; makensis -DVERSION=<x.y.z> -DPAYLOAD=<folder of the files to install> -DOUTFILE=<installer>
;          [-DWEBVIEW2_HOST=<host of the bootstrapper link>] ovrim.nsi

!ifndef VERSION | PAYLOAD | OUTFILE
  !error "VERSION, PAYLOAD and OUTFILE must be defined"
!endif
!define /ifndef WEBVIEW2_HOST "go.microsoft.com"
!define PRODUCT "OvrimVPN"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\OvrimVPN"
!define PRODUCT_KEY "Software\ovrimvpn\OvrimVPN"
!define PROTOCOL_KEY "Software\Classes\com.ovrimvpn.desktop"
!define APP_ID "com.ovrimvpn.desktop"
!define WEBVIEW2_CLIENT "{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}"

Unicode true
; A 64-bit installer: it installs only on x64 Windows, where it runs natively.
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel admin
ManifestSupportedOS all
Name "Ovrim VPN"
OutFile "${OUTFILE}"
ShowInstDetails show
ShowUninstDetails show
BrandingText "Ovrim VPN ${VERSION}"

; LogicLib leaves an unused label behind every branch that ends in Abort.
!pragma warning disable 6012

!include LogicLib.nsh
!include FileFunc.nsh
!include WordFunc.nsh
!include x64.nsh
!include nsDialogs.nsh
!include Integration.nsh
!include Win\COM.nsh
!include Win\Propkey.nsh
!include MUI2.nsh

Var Passive
Var NoShortcuts
Var UpdateMode
Var OldMainBinary
Var ReinstallChoice      ; 1 or 2 once the user chose on the reinstall page
Var ReinstallOlderMsi    ; 1 when the installation found is a Windows Installer one
Var ReinstallRadio1
Var ReinstallRadio2
Var ReinstallVersion     ; the installed DisplayVersion compared with ours: 0 same, 1 ours newer, 2 ours older
Var VerbCode
Var VerbOutput

!define MUI_ABORTWARNING
!define MUI_FINISHPAGE_NOAUTOCLOSE

!define MUI_PAGE_CUSTOMFUNCTION_PRE SkipWhenPassive
!insertmacro MUI_PAGE_WELCOME
Page custom ReinstallPageCreate ReinstallPageLeave
!define MUI_PAGE_CUSTOMFUNCTION_PRE SkipWhenPassive
!insertmacro MUI_PAGE_DIRECTORY
!define MUI_PAGE_CUSTOMFUNCTION_LEAVE ProgressLeave
!insertmacro MUI_PAGE_INSTFILES
!define MUI_PAGE_CUSTOMFUNCTION_PRE SkipWhenPassive
!define MUI_FINISHPAGE_RUN
!define MUI_FINISHPAGE_RUN_TEXT "$(RunApp)"
!define MUI_FINISHPAGE_RUN_FUNCTION FinishRunApp
!define MUI_FINISHPAGE_SHOWREADME
!define MUI_FINISHPAGE_SHOWREADME_TEXT "$(DesktopShortcut)"
!define MUI_FINISHPAGE_SHOWREADME_FUNCTION FinishDesktopShortcut
!insertmacro MUI_PAGE_FINISH

!define MUI_PAGE_CUSTOMFUNCTION_PRE un.SkipWhenPassive
!define MUI_PAGE_CUSTOMFUNCTION_SHOW un.ConfirmShow
!define MUI_PAGE_CUSTOMFUNCTION_LEAVE un.ConfirmLeave
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_UNPAGE_FINISH

!insertmacro MUI_LANGUAGE "English"
!insertmacro MUI_LANGUAGE "Russian"
!insertmacro MUI_RESERVEFILE_LANGDLL

!include "texts.nsh"
!include "common.nsh"

; Logs the English text, shows the box in the wizard's language (not in silent runs), sets exit
; code 1 and aborts.
!macro StopWith ENGLISH LOCAL
  DetailPrint "${ENGLISH}"
  MessageBox MB_OK|MB_ICONSTOP "${LOCAL}" /SD IDOK
  SetErrorLevel 1
  Abort
!macroend

Function .onInit
  !insertmacro ReadFlag "/P" $Passive
  !insertmacro ReadFlag "/NS" $NoShortcuts
  !insertmacro ReadFlag "/UPDATE" $UpdateMode
  SetShellVarContext all
  ${If} ${RunningX64}
    SetRegView 64
  ${EndIf}
  ${If} $INSTDIR == ""
    Call FixedInstallFolder
    Pop $INSTDIR
    ReadRegStr $0 HKLM "${PRODUCT_KEY}" ""
    ${If} $0 != ""
      StrCpy $INSTDIR $0
    ${EndIf}
  ${EndIf}
  Call ChooseLanguage
FunctionEnd

Function SkipWhenPassive
  ${If} $Passive = 1
    Abort
  ${EndIf}
FunctionEnd

; ----- The reinstall page ---------------------------------------------------------------------

; Finds an earlier installation. Sets $0 to 1 when one exists, $1 to its version ("" unknown).
Function FindInstallation
  StrCpy $0 0
  StrCpy $1 ""
  StrCpy $ReinstallOlderMsi 0
  ReadRegStr $2 HKLM "${UNINSTALL_KEY}" ""
  ReadRegStr $3 HKLM "${UNINSTALL_KEY}" "UninstallString"
  ${If} $2 != ""
  ${OrIf} $3 != ""
    StrCpy $0 1
    ReadRegStr $1 HKLM "${UNINSTALL_KEY}" "DisplayVersion"
    Return
  ${EndIf}
  ; A Windows Installer based installation: an entry of ours whose uninstall runs msiexec.
  StrCpy $4 0
  ${Do}
    EnumRegKey $5 HKLM "Software\Microsoft\Windows\CurrentVersion\Uninstall" $4
    ${IfThen} $5 == "" ${|} ${Break} ${|}
    IntOp $4 $4 + 1
    ReadRegStr $6 HKLM "Software\Microsoft\Windows\CurrentVersion\Uninstall\$5" "DisplayName"
    ReadRegStr $7 HKLM "Software\Microsoft\Windows\CurrentVersion\Uninstall\$5" "Publisher"
    ${If} $6 == "${PRODUCT}"
    ${AndIf} $7 == "ovrimvpn"
      ReadRegStr $8 HKLM "Software\Microsoft\Windows\CurrentVersion\Uninstall\$5" "UninstallString"
      ${WordFind} "$8" "msiexec" "E+1{" $9
      ${IfNot} ${Errors}
        StrCpy $0 1
        StrCpy $ReinstallOlderMsi 1
        ReadRegStr $1 HKLM "Software\Microsoft\Windows\CurrentVersion\Uninstall\$5" "DisplayVersion"
        StrCpy $R7 $8
        Return
      ${EndIf}
    ${EndIf}
  ${Loop}
FunctionEnd

Function ReinstallPageCreate
  Call FindInstallation
  ${If} $0 = 0
    Abort
  ${EndIf}
  ${If} $1 == ""
    StrCpy $ReinstallVersion 1
  ${Else}
    ${VersionCompare} "${VERSION}" "$1" $ReinstallVersion
  ${EndIf}
  ${If} $Passive = 1
    ; No page and no choice: a same-version installation is uninstalled, another one is not.
    ${If} $ReinstallVersion = 0
    ${AndIf} $UpdateMode <> 1
      Call UninstallPrevious
    ${EndIf}
    Abort
  ${EndIf}
  !insertmacro MUI_HEADER_TEXT "$(ReinstallTitle)" ""
  nsDialogs::Create 1018
  Pop $0
  ${If} $ReinstallVersion = 0
    StrCpy $2 "$(ReinstallSame)"
    StrCpy $3 "$(ReinstallAdd)"
    StrCpy $4 "$(ReinstallRemove)"
  ${ElseIf} $ReinstallVersion = 1
    StrCpy $2 "$(ReinstallOlder)"
    StrCpy $3 "$(ReinstallUninstallFirst)"
    StrCpy $4 "$(ReinstallKeep)"
  ${Else}
    StrCpy $2 "$(ReinstallNewer)"
    StrCpy $3 "$(ReinstallUninstallFirst)"
    StrCpy $4 "$(ReinstallKeep)"
  ${EndIf}
  ${NSD_CreateLabel} 0 0 100% 48u "$2"
  Pop $0
  ${NSD_CreateRadioButton} 10u 56u 90% 12u "$3"
  Pop $ReinstallRadio1
  ${NSD_CreateRadioButton} 10u 72u 90% 12u "$4"
  Pop $ReinstallRadio2
  ${If} $ReinstallChoice = 2
    ${NSD_Check} $ReinstallRadio2
  ${Else}
    ${NSD_Check} $ReinstallRadio1
  ${EndIf}
  nsDialogs::Show
FunctionEnd

Function ReinstallPageLeave
  ${NSD_GetState} $ReinstallRadio1 $0
  ${If} $0 = ${BST_CHECKED}
    StrCpy $ReinstallChoice 1
  ${Else}
    StrCpy $ReinstallChoice 2
  ${EndIf}
  ${If} $UpdateMode = 1
    Return
  ${EndIf}
  ${If} $ReinstallVersion = 0
    ${IfThen} $ReinstallChoice = 2 ${|} Call UninstallPrevious ${|}
  ${Else}
    ${IfThen} $ReinstallChoice = 1 ${|} Call UninstallPrevious ${|}
  ${EndIf}
FunctionEnd

; Runs the earlier installation's uninstaller with the wizard hidden; stays on the page unless it
; went and took the app with it.
Function UninstallPrevious
  ${If} $ReinstallOlderMsi = 1
    StrCpy $0 $R7
  ${Else}
    ReadRegStr $0 HKLM "${UNINSTALL_KEY}" "UninstallString"
    ${IfThen} $Passive = 1 ${|} StrCpy $0 "$0 /P" ${|}
    ReadRegStr $1 HKLM "${PRODUCT_KEY}" ""
    StrCpy $0 "$0 _?=$1"
  ${EndIf}
  HideWindow
  ClearErrors
  ExecWait $0 $2
  BringToFront
  ${If} ${Errors}
    StrCpy $2 -1
  ${EndIf}
  ${If} $2 = 0
  ${AndIfNot} ${FileExists} "$INSTDIR\ardenix.exe"
    Return
  ${EndIf}
  ${If} $2 = 1
    Abort
  ${EndIf}
  ${If} $ReinstallOlderMsi = 1
  ${AndIf} $2 = 1602
    Abort
  ${EndIf}
  MessageBox MB_OK|MB_ICONEXCLAMATION "$(UnableToUninstall)" /SD IDOK
  Abort
FunctionEnd

; ----- The WebView2 runtime -------------------------------------------------------------------

Function WebView2Present
  ${If} ${RunningX64}
    ReadRegStr $0 HKLM "SOFTWARE\WOW6432Node\Microsoft\EdgeUpdate\Clients\${WEBVIEW2_CLIENT}" "pv"
  ${Else}
    ReadRegStr $0 HKLM "SOFTWARE\Microsoft\EdgeUpdate\Clients\${WEBVIEW2_CLIENT}" "pv"
  ${EndIf}
  ${If} $0 == ""
    ReadRegStr $0 HKCU "SOFTWARE\Microsoft\EdgeUpdate\Clients\${WEBVIEW2_CLIENT}" "pv"
  ${EndIf}
FunctionEnd

!macro WebView2Abort LOG
  RMDir /r "$INSTDIR\.webview2-stage"
  DetailPrint "${LOG}"
  MessageBox MB_OK|MB_ICONSTOP "$(WebView2Failed)" /SD IDOK
  Abort
!macroend

Section "-WebView2"
  ${If} $UpdateMode = 1
    Return
  ${EndIf}
  Call WebView2Present
  ${If} $0 != ""
    Return
  ${EndIf}
  StrCpy $R0 "$INSTDIR\.webview2-stage"
  CreateDirectory "$INSTDIR"
  RMDir /r "$R0"
  CreateDirectory "$R0"
  nsExec::ExecToStack '"$SYSDIR\icacls.exe" "$R0" /inheritance:r /grant:r *S-1-5-18:(OI)(CI)F *S-1-5-32-544:(OI)(CI)F'
  Pop $0
  Pop $1
  ${If} $0 <> 0
    !insertmacro WebView2Abort "$(WebView2DownloadError)$0"
  ${EndIf}
  DetailPrint "$(WebView2Downloading)"
  StrCpy $R1 "$R0\MicrosoftEdgeWebview2Setup.exe"
  ; Over HTTPS: the system's URL moniker, which checks the server's certificate.
  System::Call 'urlmon::URLDownloadToFileW(p 0, w "https://${WEBVIEW2_HOST}/fwlink/p/?LinkId=2124703", w R1, i 0, p 0) i .r0'
  ${If} $0 <> 0
    !insertmacro WebView2Abort "$(WebView2DownloadError)$0"
  ${EndIf}
  DetailPrint "$(WebView2Downloaded)"
  ; The file's path reaches the signature check only through the environment, never the script text.
  System::Call 'kernel32::SetEnvironmentVariableW(w "VPN_WV2_PATH", w R1) i'
  nsExec::ExecToStack '"$SYSDIR\WindowsPowerShell\v1.0\powershell.exe" -NoProfile -NonInteractive -ExecutionPolicy Bypass -Command "$$s = Get-AuthenticodeSignature -LiteralPath $$env:VPN_WV2_PATH; if ($$s.Status -ne [System.Management.Automation.SignatureStatus]::Valid -or $$null -eq $$s.SignerCertificate) { exit 1 }; $$n = $$s.SignerCertificate.Subject; if ($$n -notmatch ''(^|,\s*)CN=Microsoft Corporation(,|$$)'' -or $$n -notmatch ''(^|,\s*)O=Microsoft Corporation(,|$$)'') { exit 1 }; exit 0"'
  Pop $0
  Pop $1
  System::Call 'kernel32::SetEnvironmentVariableW(w "VPN_WV2_PATH", p 0) i'
  ${If} $0 != 0
    Delete "$R1"
    !insertmacro WebView2Abort "$(WebView2InstallError)$1"
  ${EndIf}
  DetailPrint "$(WebView2Installing)"
  ExecWait '"$R1" /silent /install' $0
  Delete "$R1"
  RMDir /r "$R0"
  ${If} $0 <> 0
    DetailPrint "$(WebView2InstallError)$0"
    MessageBox MB_OK|MB_ICONSTOP "$(WebView2Failed)" /SD IDOK
    Abort
  ${EndIf}
  DetailPrint "$(WebView2Installed)"
SectionEnd

; ----- Installation ---------------------------------------------------------------------------

; Runs a program hidden; $VerbCode and $VerbOutput hold its exit code and output.
!macro RunHidden COMMAND
  nsExec::ExecToStack '${COMMAND}'
  Pop $VerbCode
  Pop $VerbOutput
!macroend

; Waits until a file can be opened for writing with no sharing: 120 tries, 250 ms apart.
!macro WaitForRelease FILE
  StrCpy $R2 0
  ${Do}
    System::Call 'kernel32::CreateFileW(w "${FILE}", i 0x40000000, i 0, p 0, i 3, i 0x80, p 0) p .r3'
    ${If} $3 P<> -1
      System::Call 'kernel32::CloseHandle(p r3)'
      ${Break}
    ${EndIf}
    IntOp $R2 $R2 + 1
    ${If} $R2 >= 120
      !insertmacro StopWith "${EN_ReleaseBefore}${FILE}${EN_ReleaseAfter}" "$(ReleaseBefore)${FILE}$(ReleaseAfter)"
    ${EndIf}
    Sleep 250
  ${Loop}
!macroend

Section "-Install"
  SetOutPath "$INSTDIR"
  ; Windows 10 or later, on x64, into the one installation folder.
  System::Call 'kernel32::GetVersion() i .r0'
  IntOp $1 $0 & 0xFF
  IntOp $2 $0 >> 8
  IntOp $2 $2 & 0xFF
  IntOp $0 $1 << 8
  IntOp $0 $0 | $2
  ${If} $0 < 0x0A00
    !insertmacro StopWith "Ovrim VPN requires Windows 10 or Windows 11." "Ovrim VPN requires Windows 10 or Windows 11."
  ${EndIf}
  Call NativeMachine
  Pop $0
  ${If} $0 <> 0x8664
    !insertmacro StopWith "This installer is for x64 Windows. Download the ARM64 installer for Windows on ARM or an Apple silicon VM." "This installer is for x64 Windows. Download the ARM64 installer for Windows on ARM or an Apple silicon VM."
  ${EndIf}
  Call FixedInstallFolder
  Pop $0
  ${If} $INSTDIR != $0
    !insertmacro StopWith "Install Ovrim VPN in $0." "Install Ovrim VPN in $0."
  ${EndIf}

  ; The new service program, from the plug-in folder, answers the verbs before the copy.
  InitPluginsDir
  File "/oname=$PLUGINSDIR\tormane.exe" "${PAYLOAD}\tormane.exe"
  StrCpy $R0 '"$PLUGINSDIR\tormane.exe"'
  ${IfNot} ${Silent}
  ${AndIf} $Passive <> 1
    !insertmacro RunHidden '$R0 --find-app'
    ${If} $VerbCode == 0
      MessageBox MB_OKCANCEL|MB_ICONINFORMATION "$(AppOpenQuestion)" IDOK +2
      !insertmacro StopWith "${EN_Cancelled}" "$(Cancelled)"
    ${EndIf}
  ${EndIf}
  ${If} $UpdateMode <> 1
    !insertmacro RunHidden '$R0 --begin-update-repair'
    ${If} $VerbCode != 0
      !insertmacro StopWith "${EN_RepairBegin}$VerbOutput" "$(RepairBegin)$VerbOutput"
    ${EndIf}
  ${EndIf}
  !insertmacro RunHidden '$R0 --stop-app'
  ${If} $VerbCode != 0
    !insertmacro StopWith "${EN_StopApp}$VerbOutput" "$(StopApp)$VerbOutput"
  ${EndIf}
  ${If} ${FileExists} "$INSTDIR\tormane.exe"
    !insertmacro RunHidden '"$SYSDIR\sc.exe" stop OvrimVPN'
    !insertmacro WaitForRelease "$INSTDIR\tormane.exe"
    ${If} ${FileExists} "$INSTDIR\velmora.exe"
      !insertmacro WaitForRelease "$INSTDIR\velmora.exe"
    ${EndIf}
  ${EndIf}
  !insertmacro RunHidden '$R0 --stop-app'
  ${If} $VerbCode != 0
    !insertmacro StopWith "${EN_StopApp}$VerbOutput" "$(StopApp)$VerbOutput"
  ${EndIf}

  ; The payload; a file that cannot be written raises the standard Abort/Retry/Ignore box (skipped
  ; in silent runs).
  SetOverwrite on
  File "${PAYLOAD}\quillet.exe"
  CreateDirectory "$INSTDIR\AgentSkills\ovrimvpn"
  CreateDirectory "$INSTDIR\Licenses"
  CreateDirectory "$INSTDIR\Source"
  CreateDirectory "$INSTDIR\AgentSkills\ovrimvpn\agents"
  File "/oname=AgentSkills\ovrimvpn\SKILL.md" "${PAYLOAD}\AgentSkills\ovrimvpn\SKILL.md"
  File "/oname=AgentSkills\ovrimvpn\agents\openai.yaml" "${PAYLOAD}\AgentSkills\ovrimvpn\agents\openai.yaml"
  File "/oname=Source\Wintun-LICENSE.txt" "${PAYLOAD}\Source\Wintun-LICENSE.txt"
  File "/oname=Source\WireGuardNT-LICENSE.txt" "${PAYLOAD}\Source\WireGuardNT-LICENSE.txt"
  File "${PAYLOAD}\ovrim.exe"
  File "${PAYLOAD}\ardenix.exe"
  File "${PAYLOAD}\velmora.exe"
  File "${PAYLOAD}\tormane.exe"
  File "${PAYLOAD}\wintun.dll"
  File "${PAYLOAD}\wireguard.dll"
  File "/oname=Licenses\DB-IP.txt" "${PAYLOAD}\Licenses\DB-IP.txt"
  File "/oname=Source\LICENSE" "${PAYLOAD}\Source\LICENSE"
  File "/oname=Source\windows-routing-source.tar.gz" "${PAYLOAD}\Source\windows-routing-source.tar.gz"
  File "${PAYLOAD}\release-payload.json"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  ; Registration.
  WriteRegStr HKLM "${PRODUCT_KEY}" "" "$INSTDIR"
  ReadRegStr $OldMainBinary HKLM "${UNINSTALL_KEY}" "MainBinaryName"
  ${If} $OldMainBinary != ""
  ${AndIf} $OldMainBinary != "ardenix.exe"
    Delete "$INSTDIR\$OldMainBinary"
  ${EndIf}
  WriteRegStr HKLM "${UNINSTALL_KEY}" "MainBinaryName" "ardenix.exe"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" '"$INSTDIR\ardenix.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "ovrimvpn"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" '"$INSTDIR"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/M=uninstall.exe /S=0K /G=0" $0 $1 $2
  IntOp $0 $0 + 85543
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" $0

  ; Shortcuts: re-point the ones of an older main program, else create new ones.
  StrCpy $R3 0
  !insertmacro RepointShortcut "$SMPROGRAMS\OvrimVPN\OvrimVPN.lnk"
  !insertmacro RepointShortcut "$SMPROGRAMS\OvrimVPN.lnk"
  !insertmacro CreateAppShortcutUnlessRepointed "$SMPROGRAMS\OvrimVPN.lnk"
  ${If} ${Silent}
  ${OrIf} $Passive = 1
    Call DesktopShortcut
  ${EndIf}
  CreateShortcut "$SMPROGRAMS\Ovrim VPN diagnostics.lnk" "$INSTDIR\ovrim.exe" "diagnostics"

  !insertmacro RunHidden '"$INSTDIR\tormane.exe" --expect-version ${VERSION}'
  ${If} $VerbCode != 0
    !insertmacro StopWith "${EN_ExpectVersion}$VerbOutput" "$(ExpectVersion)$VerbOutput"
  ${EndIf}

  ; Access lists: SYSTEM and Administrators full, Users read and execute; owned by Administrators.
  !insertmacro RunHidden '"$SYSDIR\icacls.exe" "$INSTDIR" /inheritance:r /grant:r *S-1-5-18:(OI)(CI)F *S-1-5-32-544:(OI)(CI)F *S-1-5-32-545:(OI)(CI)RX'
  ${If} $VerbCode != 0
    !insertmacro StopWith "${EN_ProtectFolder}$VerbCode${EN_ErrorEnd}$VerbOutput" "$(ProtectFolder)$VerbCode$(ErrorEnd)$VerbOutput"
  ${EndIf}
  !insertmacro RunHidden '"$SYSDIR\icacls.exe" "$INSTDIR\*" /reset /T /C /L'
  ${If} $VerbCode != 0
    !insertmacro StopWith "${EN_ProtectFiles}$VerbCode${EN_ErrorEnd}$VerbOutput" "$(ProtectFiles)$VerbCode$(ErrorEnd)$VerbOutput"
  ${EndIf}
  !insertmacro RunHidden '"$SYSDIR\icacls.exe" "$INSTDIR" /setowner *S-1-5-32-544 /T /C'
  ${If} $VerbCode != 0
    !insertmacro StopWith "${EN_ProtectFolder}$VerbCode${EN_ErrorEnd}$VerbOutput" "$(ProtectFolder)$VerbCode$(ErrorEnd)$VerbOutput"
  ${EndIf}

  !insertmacro RunHidden '"$INSTDIR\tormane.exe" --install'
  ${If} $VerbCode != 0
    !insertmacro StopWith "${EN_ServiceStart}$VerbCode${EN_ServiceStartEnd}$VerbOutput" "$(ServiceStart)$VerbCode$(ServiceStartEnd)$VerbOutput"
  ${EndIf}
  ${If} $UpdateMode <> 1
    !insertmacro RunHidden '"$INSTDIR\tormane.exe" --finish-update-repair'
    ${If} $VerbCode != 0
      !insertmacro StopWith "${EN_RepairFinish}$VerbOutput" "$(RepairFinish)$VerbOutput"
    ${EndIf}
  ${EndIf}

  WriteRegStr HKLM "${PROTOCOL_KEY}" "" "URL:Ovrim VPN"
  WriteRegStr HKLM "${PROTOCOL_KEY}" "URL Protocol" ""
  WriteRegStr HKLM "${PROTOCOL_KEY}\shell\open\command" "" '"$INSTDIR\ardenix.exe" "%1"'
  ${If} $Passive = 1
    SetAutoClose true
  ${EndIf}
SectionEnd

Function ProgressLeave
  ; Runs with a wizard only: the language of this run is kept for the uninstaller.
  WriteRegStr HKCU "${PRODUCT_KEY}" "Installer Language" $LANGUAGE
FunctionEnd

Function .onInstSuccess
  ${If} ${Silent}
  ${OrIf} $Passive = 1
    ClearErrors
    ${GetParameters} $0
    ${GetOptions} $0 "/R" $1
    ${IfNot} ${Errors}
      ClearErrors
      ${GetOptions} $0 "/ARGS" $1
      ${IfThen} ${Errors} ${|} StrCpy $1 "" ${|}
      Push $1
      Call StartAppAsUser
    ${EndIf}
  ${EndIf}
FunctionEnd

Function FinishRunApp
  Push ""
  Call StartAppAsUser
FunctionEnd

Function FinishDesktopShortcut
  Call DesktopShortcut
FunctionEnd

Function DesktopShortcut
  StrCpy $R3 0
  !insertmacro RepointShortcut "$DESKTOP\OvrimVPN.lnk"
  !insertmacro CreateAppShortcutUnlessRepointed "$DESKTOP\OvrimVPN.lnk"
FunctionEnd

!include "uninstall.nsh"
