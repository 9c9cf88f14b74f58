; What the installer and the uninstaller share: their options, the fixed installation folder, the
; native machine, the application's shortcuts and the start of the app as the interactive user.

; Sets VAR to 1 when the option is on the command line (the standard option reader: a "/" outside
; quotes followed by the name, without regard to case), else to 0.
!macro ReadFlag NAME VAR
  StrCpy ${VAR} 0
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "${NAME}" $1
  ${IfNot} ${Errors}
    StrCpy ${VAR} 1
  ${EndIf}
!macroend

!macro OvrimSharedFunctions UN
  ; Pushes "OvrimVPN" under the 64-bit program files folder (the only folder installed into).
  Function ${UN}FixedInstallFolder
    ${If} ${RunningX64}
      Push "$PROGRAMFILES64\OvrimVPN"
    ${Else}
      Push "$PROGRAMFILES\OvrimVPN"
    ${EndIf}
  FunctionEnd

  ; Points a shortcut of the old main program file at ardenix.exe; counts it in $R3.
  Function ${UN}RepointShortcutFunction
    Exch $R4
    Push $0
    Push $1
    Push $2
    ${If} $OldMainBinary != ""
    ${AndIf} ${FileExists} "$R4"
      !insertmacro ComHlpr_CreateInProcInstance ${CLSID_ShellLink} ${IID_IShellLink} r0 ""
      ${If} $0 P<> 0
        ${IUnknown::QueryInterface} $0 '("${IID_IPersistFile}",.r1)'
        ${If} $1 P<> 0
          ${IPersistFile::Load} $1 '("$R4",${STGM_READWRITE})'
          ${IShellLink::GetPath} $0 '(.r2,${NSIS_MAX_STRLEN},0,0)'
          ${If} $2 == "$INSTDIR\$OldMainBinary"
            ${IShellLink::SetPath} $0 '("$INSTDIR\ardenix.exe")'
            ${IPersistFile::Save} $1 '("$R4",1)'
            IntOp $R3 $R3 + 1
          ${EndIf}
          ${IUnknown::Release} $1 ""
        ${EndIf}
        ${IUnknown::Release} $0 ""
      ${EndIf}
    ${EndIf}
    Pop $2
    Pop $1
    Pop $0
    Pop $R4
  FunctionEnd
!macroend
!insertmacro OvrimSharedFunctions ""

!macro RepointShortcut LNK
  Push "${LNK}"
  Call RepointShortcutFunction
!macroend

; A new shortcut to ardenix.exe with the application's AppUserModelID.
Function CreateAppShortcutFunction
  Exch $R4
  Push $0
  Push $1
  Push $2
  Push $3
  CreateShortcut "$R4" "$INSTDIR\ardenix.exe"
  !insertmacro ComHlpr_CreateInProcInstance ${CLSID_ShellLink} ${IID_IShellLink} r0 ""
  ${If} $0 P<> 0
    ${IUnknown::QueryInterface} $0 '("${IID_IPersistFile}",.r1)'
    ${If} $1 P<> 0
      ${IPersistFile::Load} $1 '("$R4",${STGM_READWRITE})'
      ${IUnknown::QueryInterface} $0 '("${IID_IPropertyStore}",.r2)'
      ${If} $2 P<> 0
        System::Call '*${SYSSTRUCT_PROPERTYKEY}(${PKEY_AppUserModel_ID})p.r3'
        System::Call 'shlwapi::SHStrDupW(w "${APP_ID}", *p .r5) i'
        System::Call '*${SYSSTRUCT_PROPVARIANT}(${VT_LPWSTR},,$5)p.r4'
        ${IPropertyStore::SetValue} $2 '(r3,r4)'
        ${IPropertyStore::Commit} $2 ""
        System::Free $3
        System::Free $4
        System::Call 'ole32::CoTaskMemFree(p r5)'
        ${IUnknown::Release} $2 ""
      ${EndIf}
      ${IPersistFile::Save} $1 '("$R4",1)'
      ${IUnknown::Release} $1 ""
    ${EndIf}
    ${IUnknown::Release} $0 ""
  ${EndIf}
  Pop $3
  Pop $2
  Pop $1
  Pop $0
  Pop $R4
FunctionEnd

; Creates the shortcut unless one was re-pointed ($R3), in update mode or with /NS; those two do not
; hold back a shortcut when the earlier installation was a Windows Installer one.
!macro CreateAppShortcutUnlessRepointed LNK
  ${If} $R3 = 0
    ${If} $ReinstallOlderMsi = 1
      Push "${LNK}"
      Call CreateAppShortcutFunction
    ${ElseIf} $UpdateMode <> 1
    ${AndIf} $NoShortcuts <> 1
      Push "${LNK}"
      Call CreateAppShortcutFunction
    ${EndIf}
  ${EndIf}
!macroend

Function ChooseLanguage
  System::Call 'kernel32::GetUserDefaultUILanguage() i .r0'
  IntOp $0 $0 & 0x3FF
  ${If} $0 = 0x19
    StrCpy $LANGUAGE ${LANG_RUSSIAN}
  ${Else}
    StrCpy $LANGUAGE ${LANG_ENGLISH}
  ${EndIf}
FunctionEnd

; Pushes the machine Windows runs on natively: from IsWow64Process2, or else from the system's
; shared user data page.
Function NativeMachine
  Push $0
  Push $1
  Push $2
  StrCpy $2 0
  System::Call 'kernel32::GetCurrentProcess() p .r1'
  System::Call 'kernel32::IsWow64Process2(p r1, *i .r0, *i .r2) i .r1'
  ${If} $1 == "error"
  ${OrIf} $1 = 0
  ${OrIf} $2 = 0
    System::Call '*0x7FFE002E(&i2 .r2)'
  ${EndIf}
  IntOp $2 $2 & 0xFFFF
  Exch $2
  Exch 2
  Pop $0
  Pop $1
FunctionEnd

; Starts ardenix.exe as the interactive user without elevation, with the arguments on the stack:
; the desktop's shell window runs it (IShellDispatch2::ShellExecute), so it gets the user's own
; unelevated rights, not the installer's.
Function StartAppAsUser
  Exch $R5
  Push $0
  Push $1
  Push $2
  Push $3
  Push $4
  Push $5
  Push $6
  Push $7
  Push $8
  Push $9
  StrCpy $5 0
  StrCpy $6 0
  StrCpy $7 0
  StrCpy $8 0
  StrCpy $9 0
  System::Call 'ole32::CoCreateInstance(g "{9BA05972-F6A8-11CF-A442-00A0C90A8F39}", p 0, i 4, g "{85CB6900-4D95-11CF-960C-0080C7F4EE85}", *p .r1) i .r0'
  ${If} $0 = 0
    System::Call '*(i 3, i 0, l 0, l 0)p .r2'   ; VT_I4 0: the desktop
    System::Call '*(l 0, l 0, l 0)p .r3'        ; VT_EMPTY
    ; IShellWindows::FindWindowSW(desktop, empty, SWC_DESKTOP, &hwnd, SWFO_NEEDDISPATCH, &dispatch)
    System::Call '$1->15(p r2, p r3, i 8, *i 0, i 1, *p .r5) i .r0'
    System::Free $2
    System::Free $3
    ${If} $0 = 0
    ${AndIf} $5 P<> 0
      System::Call '$5->0(g "{6D5140C1-7436-11CE-8034-00AA006009FA}", *p .r6) i .r0'
      ${If} $0 = 0
        ; IServiceProvider::QueryService(SID_STopLevelBrowser, IID_IShellBrowser)
        System::Call '$6->3(g "{4C96BE40-915C-11CF-99D3-00AA004AE837}", g "{000214E2-0000-0000-C000-000000000046}", *p .r7) i .r0'
      ${EndIf}
      ${If} $0 = 0
        System::Call '$7->15(*p .r8) i .r0'  ; IShellBrowser::QueryActiveShellView
      ${EndIf}
      ${If} $0 = 0
        ; IShellView::GetItemObject(SVGIO_BACKGROUND, IID_IDispatch)
        System::Call '$8->15(i 0, g "{00020400-0000-0000-C000-000000000046}", *p .r9) i .r0'
      ${EndIf}
      ${If} $0 = 0
        System::Call '$9->0(g "{E7A1AF80-4D96-11CF-960C-0080C7F4EE85}", *p .r2) i .r0' ; IShellFolderViewDual
        ${If} $0 = 0
          System::Call '$2->7(*p .r3) i .r0'  ; get_Application
          System::Call '$2->2()'
          ${If} $0 = 0
            System::Call '$3->0(g "{A4C6892C-3BA9-11D2-9DEA-00C04FB16162}", *p .r4) i .r0' ; IShellDispatch2
            System::Call '$3->2()'
            ${If} $0 = 0
              System::Call 'oleaut32::SysAllocString(w "$INSTDIR\ardenix.exe") p .r2'
              System::Call 'oleaut32::SysAllocString(w R5) p .r3'
              System::Call '*(i 8, i 0, p r3, l 0)p .R6'  ; VT_BSTR arguments
              System::Call '*(l 0, l 0, l 0)p .R7'        ; empty folder and verb
              System::Call '*(i 3, i 0, l 1, l 0)p .R8'   ; VT_I4 SW_SHOWNORMAL
              System::Call '$4->31(p r2, p R6, p R7, p R7, p R8) i .r0'
              System::Free $R6
              System::Free $R7
              System::Free $R8
              System::Call 'oleaut32::SysFreeString(p r2)'
              System::Call 'oleaut32::SysFreeString(p r3)'
              System::Call '$4->2()'
            ${EndIf}
          ${EndIf}
        ${EndIf}
      ${EndIf}
    ${EndIf}
    ${If} $9 P<> 0
      System::Call '$9->2()'
    ${EndIf}
    ${If} $8 P<> 0
      System::Call '$8->2()'
    ${EndIf}
    ${If} $7 P<> 0
      System::Call '$7->2()'
    ${EndIf}
    ${If} $6 P<> 0
      System::Call '$6->2()'
    ${EndIf}
    ${If} $5 P<> 0
      System::Call '$5->2()'
    ${EndIf}
    System::Call '$1->2()'
  ${EndIf}
  ${If} $0 <> 0
    DetailPrint "Ovrim VPN could not be started as the signed-in user ($0)."
  ${EndIf}
  Pop $9
  Pop $8
  Pop $7
  Pop $6
  Pop $5
  Pop $4
  Pop $3
  Pop $2
  Pop $1
  Pop $0
  Pop $R5
FunctionEnd
