; The uninstaller: asks the service program to stop the app, remove the account data and remove
; the service; only when those succeed does it delete the files, shortcuts and registry entries,
; and, when asked, the application data.

Var UnDelete
Var UnUpdate
Var UnDeleteBox

!macro UnStopWith ENGLISH LOCAL
  DetailPrint "${ENGLISH}"
  MessageBox MB_OK|MB_ICONSTOP "${LOCAL}" /SD IDOK
  SetErrorLevel 1
  Abort
!macroend

Function un.onInit
  SetShellVarContext all
  ${If} ${RunningX64}
    SetRegView 64
  ${EndIf}
  ReadRegStr $0 HKCU "${PRODUCT_KEY}" "Installer Language"
  ${If} $0 != ""
    StrCpy $LANGUAGE $0
  ${ElseIfNot} ${Silent}
    !insertmacro MUI_UNGETLANGUAGE
  ${EndIf}
  StrCpy $UnDelete 0
  !insertmacro ReadFlag "/P" $Passive
  ${IfThen} $Passive = 1 ${|} StrCpy $UnDelete 1 ${|}
  !insertmacro ReadFlag "/DELETEAPPDATA" $0
  ${IfThen} $0 = 1 ${|} StrCpy $UnDelete 1 ${|}
  !insertmacro ReadFlag "/UPDATE" $UnUpdate
  ${IfThen} $UnUpdate = 1 ${|} StrCpy $UnDelete 0 ${|}
FunctionEnd

Function un.SkipWhenPassive
  ${If} $Passive = 1
    Abort
  ${EndIf}
FunctionEnd

Function un.ConfirmShow
  ${NSD_CreateCheckbox} 0 -20u 100% 12u "$(UnDeleteData)"
  Pop $UnDeleteBox
  ${NSD_Uncheck} $UnDeleteBox
FunctionEnd

Function un.ConfirmLeave
  ${NSD_GetState} $UnDeleteBox $0
  ${If} $0 = ${BST_CHECKED}
    StrCpy $UnDelete 1
  ${Else}
    StrCpy $UnDelete 0
  ${EndIf}
FunctionEnd

!macro UnRunVerb VERB
  nsExec::ExecToStack '"$INSTDIR\tormane.exe" ${VERB}'
  Pop $VerbCode
  Pop $VerbOutput
!macroend

; Deletes a shortcut of ours (its target is our launcher), unpinned first; others are kept.
!macro UnRemoveShortcut LNK FOLDER
  ${If} ${FileExists} "${LNK}"
    !insertmacro ComHlpr_CreateInProcInstance ${CLSID_ShellLink} ${IID_IShellLink} r0 ""
    StrCpy $2 ""
    ${If} $0 P<> 0
      ${IUnknown::QueryInterface} $0 '("${IID_IPersistFile}",.r1)'
      ${If} $1 P<> 0
        ${IPersistFile::Load} $1 '("${LNK}",${STGM_READ})'
        ${IShellLink::GetPath} $0 '(.r2,${NSIS_MAX_STRLEN},0,0)'
        ${IUnknown::Release} $1 ""
      ${EndIf}
      ${IUnknown::Release} $0 ""
    ${EndIf}
    ${If} $2 == "$INSTDIR\ardenix.exe"
      ${UnpinShortcut} "${LNK}"
      Delete "${LNK}"
      !if "${FOLDER}" != ""
        RMDir "${FOLDER}"
      !endif
    ${EndIf}
  ${EndIf}
!macroend

Section "Uninstall"
  ${If} ${FileExists} "$INSTDIR\tormane.exe"
    !insertmacro UnRunVerb "--stop-app"
    ${If} $VerbCode != 0
      !insertmacro UnStopWith "${EN_StopApp}$VerbOutput" "$(StopApp)$VerbOutput"
    ${EndIf}
    ${If} $UnUpdate <> 1
      !insertmacro UnRunVerb "--prepare-uninstall"
      ${If} $VerbCode != 0
        !insertmacro UnStopWith "${EN_UnPrepare}$VerbOutput" "$(UnPrepare)$VerbOutput"
      ${EndIf}
    ${EndIf}
    !insertmacro UnRunVerb "--uninstall"
    ${If} $VerbCode != 0
      !insertmacro UnStopWith "${EN_UnService}$VerbOutput" "$(UnService)$VerbOutput"
    ${EndIf}
  ${ElseIf} $UnUpdate <> 1
    !insertmacro UnStopWith "${EN_UnIncomplete}" "$(UnIncomplete)"
  ${EndIf}

  Delete "$SMPROGRAMS\Ovrim VPN diagnostics.lnk"
  DeleteRegKey HKLM "${PROTOCOL_KEY}"
  ${If} ${FileExists} "$INSTDIR\tormane.exe"
    !insertmacro UnRunVerb "--stop-app"
    ${If} $VerbCode != 0
      !insertmacro UnStopWith "${EN_StopApp}$VerbOutput" "$(StopApp)$VerbOutput"
    ${EndIf}
  ${EndIf}

  Delete "$INSTDIR\ardenix.exe"
  Delete "$INSTDIR\quillet.exe"
  Delete "$INSTDIR\release-payload.json"
  Delete "$INSTDIR\AgentSkills\ovrimvpn\SKILL.md"
  Delete "$INSTDIR\AgentSkills\ovrimvpn\agents\openai.yaml"
  Delete "$INSTDIR\Source\Wintun-LICENSE.txt"
  Delete "$INSTDIR\Source\WireGuardNT-LICENSE.txt"
  Delete "$INSTDIR\ovrim.exe"
  Delete "$INSTDIR\velmora.exe"
  Delete "$INSTDIR\tormane.exe"
  Delete "$INSTDIR\wintun.dll"
  Delete "$INSTDIR\wireguard.dll"
  Delete "$INSTDIR\Licenses\DB-IP.txt"
  Delete "$INSTDIR\Source\LICENSE"
  Delete "$INSTDIR\Source\windows-routing-source.tar.gz"
  Delete "$INSTDIR\uninstall.exe"
  RMDir /REBOOTOK "$INSTDIR\AgentSkills\ovrimvpn\agents"
  RMDir /REBOOTOK "$INSTDIR\AgentSkills\ovrimvpn"
  RMDir /REBOOTOK "$INSTDIR\AgentSkills"
  RMDir /REBOOTOK "$INSTDIR\Licenses"
  RMDir /REBOOTOK "$INSTDIR\Source"
  RMDir "$INSTDIR"

  ${If} $UnUpdate <> 1
    ; The application's jump list and its recent and frequent destinations; failures are ignored.
    !insertmacro ComHlpr_CreateInProcInstance ${CLSID_DestinationList} ${IID_ICustomDestinationList} r0 ""
    ${If} $0 P<> 0
      ${ICustomDestinationList::DeleteList} $0 '("${APP_ID}")'
      ${IUnknown::Release} $0 ""
    ${EndIf}
    !insertmacro ComHlpr_CreateInProcInstance ${CLSID_ApplicationDestinations} ${IID_IApplicationDestinations} r0 ""
    ${If} $0 P<> 0
      ${IApplicationDestinations::SetAppID} $0 '("${APP_ID}")'
      ${IApplicationDestinations::RemoveAllDestinations} $0 ''
      ${IUnknown::Release} $0 ""
    ${EndIf}
    !insertmacro UnRemoveShortcut "$SMPROGRAMS\OvrimVPN\OvrimVPN.lnk" "$SMPROGRAMS\OvrimVPN"
    !insertmacro UnRemoveShortcut "$SMPROGRAMS\OvrimVPN.lnk" ""
    !insertmacro UnRemoveShortcut "$DESKTOP\OvrimVPN.lnk" ""
  ${EndIf}

  DeleteRegKey HKLM "${UNINSTALL_KEY}"
  ${If} $UnUpdate <> 1
    DeleteRegValue HKCU "Software\Microsoft\Windows\CurrentVersion\Run" "OvrimVPN"
  ${EndIf}
  ${If} $UnDelete = 1
  ${AndIf} $UnUpdate <> 1
    DeleteRegKey HKLM "${PRODUCT_KEY}"
    DeleteRegKey /ifempty HKLM "Software\ovrimvpn"
    DeleteRegValue HKCU "${PRODUCT_KEY}" "Installer Language"
    DeleteRegKey /ifempty HKCU "${PRODUCT_KEY}"
    DeleteRegKey /ifempty HKCU "Software\ovrimvpn"
    SetShellVarContext current
    RMDir /r "$APPDATA\com.ovrimvpn.desktop"
    RMDir /r "$LOCALAPPDATA\com.ovrimvpn.desktop"
    SetShellVarContext all
  ${EndIf}
  ${If} $Passive = 1
  ${OrIf} $UnUpdate = 1
    SetAutoClose true
  ${EndIf}
SectionEnd
