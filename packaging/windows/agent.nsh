; Installer steps of Zelvik Agent around CPack's NSIS template
; (cmake/Packaging.cmake includes this file and inserts the macros).
; Needs: ZELVIK_UNINSTALL_KEY (the uninstall entry under HKLM).

!define ZELVIK_RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
!define ZELVIK_RUN_VALUE "ZelvikAgent"

!include FileFunc.nsh

; "1" once this run closed an agent of its session: it starts it again.
; Not when the run is SYSTEM's (a deployment tool's console session): the
; agent would come back as SYSTEM; it starts at the packer's next logon.
Var ZelvikAgentWasRunning

; Closes every agent of this session before its files are replaced or removed:
; a running exe is locked, and an agent whose trusted_roots.pem is gone never
; reconnects. Each agent keeps the auto-reset event "Local\ZelvikAgent.Close"
; (src/os/close_request_win32.cpp) and leaves as by "Выход" when it is set; the
; event exists as long as some agent holds it. Other programs are not touched.
; Gives up after about 20 s (an agent stuck in a printer dialog) with status 2.
!macro ZelvikCloseAgent
    StrCpy $R9 0
  zelvik_close_next:
    System::Call 'kernel32::OpenEventW(i 0x0002, i 0, w "Local\ZelvikAgent.Close") p .R8'
    StrCmp $R8 0 zelvik_closed
    StrCpy $ZelvikAgentWasRunning 1
    System::Call 'advapi32::ConvertStringSidToSidW(w "S-1-5-18", *p .R7) i .R6'
    StrCmp $R6 0 zelvik_close_now
    System::Call 'advapi32::CheckTokenMembership(p 0, p R7, *i .R6) i .R5'
    System::Call 'kernel32::LocalFree(p R7)'
    StrCmp $R5 0 zelvik_close_now
    StrCmp $R6 0 zelvik_close_now
    StrCpy $ZelvikAgentWasRunning 0
  zelvik_close_now:
    System::Call 'kernel32::SetEvent(p R8)'
    System::Call 'kernel32::CloseHandle(p R8)'
    IntOp $R9 $R9 + 1
    IntCmp $R9 100 zelvik_close_failed
    Sleep 200
    Goto zelvik_close_next
  zelvik_close_failed:
    MessageBox MB_OK|MB_ICONSTOP "Zelvik Agent не закрывается. Закройте его (меню в трее, «Выход») и запустите установку снова." /SD IDOK
    SetErrorLevel 2
    Quit
  zelvik_closed:
!macroend

; Stops the run, with status 3, while zelvik-agent.exe in the folder $R7 is
; in use: an agent of another session (an install by a deployment tool as
; SYSTEM, a second user on the PC), which the session-local close event does
; not reach, or another program holding the file. A running program cannot
; be opened for writing; its files are left as they are, never half
; replaced, and an agent this run closed is started again. Waits about 5 s
; first: a closed agent takes a moment to end.
!macro ZelvikInUseFunction UN
Function ${UN}ZelvikStopIfInUse
    StrCpy $R9 0
  zelvik_try:
    IfFileExists "$R7\zelvik-agent.exe" 0 zelvik_free
    ClearErrors
    FileOpen $R8 "$R7\zelvik-agent.exe" a
    IfErrors 0 zelvik_opened
    IntOp $R9 $R9 + 1
    IntCmp $R9 25 zelvik_busy
    Sleep 200
    Goto zelvik_try
  zelvik_opened:
    FileClose $R8
  zelvik_free:
    Return
  zelvik_busy:
    StrCmp $ZelvikAgentWasRunning 1 0 +2
    Exec '"$R7\zelvik-agent.exe"'
    MessageBox MB_OK|MB_ICONSTOP "Zelvik Agent используется в другом сеансе или другой программой ($R7\zelvik-agent.exe). Закройте его там (меню в трее, «Выход») и запустите установку снова." /SD IDOK
    SetErrorLevel 3
    Quit
FunctionEnd
!macroend
!insertmacro ZelvikInUseFunction ""
!insertmacro ZelvikInUseFunction "un."

; An upgrade: the earlier version's uninstaller runs first (no stale DLL or
; plugin of the old version stays beside the new exe), but the user's
; autostart value survives it: every uninstaller removes the value of the
; user who runs it, so it is read before and written back after; an upgrade
; into another folder points every value that named the old exe at the new
; one. Settings, log and token are the user's and no uninstaller touches them.
!macro ZelvikRemoveEarlierVersion
    ReadRegStr $R0 HKLM "${ZELVIK_UNINSTALL_KEY}" "UninstallString"
    StrCmp $R0 "" zelvik_no_earlier
    ; The entry is quoted ("C:\...\Uninstall.exe"); the uninstaller runs in
    ; place (_?=), so ExecWait waits for the real work.
    StrCpy $R1 $R0 1
    StrCmp $R1 '"' 0 +2
    StrCpy $R0 $R0 "" 1
    StrCpy $R1 $R0 1 -1
    StrCmp $R1 '"' 0 +2
    StrCpy $R0 $R0 -1
    IfFileExists "$R0" 0 zelvik_no_earlier
    StrLen $R1 "\Uninstall.exe"
    StrCpy $R2 $R0 -$R1
    StrCpy $R7 $R2
    Call ZelvikStopIfInUse
    ClearErrors
    ReadRegStr $R3 HKCU "${ZELVIK_RUN_KEY}" "${ZELVIK_RUN_VALUE}"
    StrCpy $R4 "absent"
    IfErrors +2
    StrCpy $R4 "present"
    ; /UPGRADE: the uninstallers that know it leave every user's Run value.
    ExecWait '"$R0" /S /UPGRADE _?=$R2'
    ; Run in place, the earlier uninstaller cannot remove itself, nor its
    ; folder when the upgrade goes to another one.
    Delete "$R0"
    RMDir "$R2"
    SetOutPath "$INSTDIR"
    ; A value that started the exe of the old folder starts the new one: the
    ; agent itself writes it only when its settings are saved.
    StrCpy $R1 '"$R2\zelvik-agent.exe"'
    StrCmp $R4 "present" 0 zelvik_moved
    StrCmp $R3 $R1 0 +2
    StrCpy $R3 '"$INSTDIR\zelvik-agent.exe"'
    WriteRegStr HKCU "${ZELVIK_RUN_KEY}" "${ZELVIK_RUN_VALUE}" "$R3"
  zelvik_moved:
    ; So do the values of other users whose profile is loaded (an
    ; administrator's account upgrading for a packer who is logged on).
    StrCmp $R2 $INSTDIR zelvik_checked
    StrCpy $R5 0
  zelvik_moved_next_user:
    ClearErrors
    EnumRegKey $R6 HKU "" $R5
    IfErrors zelvik_checked
    StrCmp $R6 "" zelvik_checked
    IntOp $R5 $R5 + 1
    ReadRegStr $R0 HKU "$R6\${ZELVIK_RUN_KEY}" "${ZELVIK_RUN_VALUE}"
    StrCmp $R0 $R1 0 zelvik_moved_next_user
    WriteRegStr HKU "$R6\${ZELVIK_RUN_KEY}" "${ZELVIK_RUN_VALUE}" '"$INSTDIR\zelvik-agent.exe"'
    Goto zelvik_moved_next_user
  zelvik_no_earlier:
    StrCpy $R7 $INSTDIR
    Call ZelvikStopIfInUse
  zelvik_checked:
!macroend

; After the files and the uninstall entry: what Apps & features and
; inventory tools read, then the agent. A silent run starts it again when it
; closed one, or when asked to (/START); an interactive run leaves it to the
; finish page, whose "run" box is ticked.
!macro ZelvikFinishInstall
    WriteRegStr HKLM "${ZELVIK_UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
    WriteRegStr HKLM "${ZELVIK_UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\Uninstall.exe" /S'
    ${GetSize} "$INSTDIR" "/S=0K" $R0 $R1 $R2
    WriteRegDWORD HKLM "${ZELVIK_UNINSTALL_KEY}" "EstimatedSize" $R0
    IfSilent 0 zelvik_no_start
    StrCmp $ZelvikAgentWasRunning 1 zelvik_start
    ${GetParameters} $R0
    ClearErrors
    ${GetOptions} $R0 "/START" $R1
    IfErrors zelvik_no_start
  zelvik_start:
    Exec '"$INSTDIR\zelvik-agent.exe"'
  zelvik_no_start:
!macroend

; Uninstall: the agent closed, its files not in use, then the Run values that
; point at this program: the running user's, and those of every user whose
; profile is loaded (an administrator's account uninstalling for a packer who
; is logged on). An upgrade's run (/UPGRADE) leaves them: the new version
; goes to the same place or writes the value again.
!macro ZelvikUninstallSteps
    !insertmacro ZelvikCloseAgent
    StrCpy $R7 $INSTDIR
    Call un.ZelvikStopIfInUse
    ${un.GetParameters} $R0
    ClearErrors
    ${un.GetOptions} $R0 "/UPGRADE" $R1
    IfErrors 0 zelvik_keep_run
    DeleteRegValue HKCU "${ZELVIK_RUN_KEY}" "${ZELVIK_RUN_VALUE}"
    StrCpy $R5 0
  zelvik_next_user:
    ClearErrors
    EnumRegKey $R6 HKU "" $R5
    IfErrors zelvik_keep_run
    StrCmp $R6 "" zelvik_keep_run
    IntOp $R5 $R5 + 1
    ReadRegStr $R1 HKU "$R6\${ZELVIK_RUN_KEY}" "${ZELVIK_RUN_VALUE}"
    StrCmp $R1 '"$INSTDIR\zelvik-agent.exe"' 0 zelvik_next_user
    DeleteRegValue HKU "$R6\${ZELVIK_RUN_KEY}" "${ZELVIK_RUN_VALUE}"
    Goto zelvik_next_user
  zelvik_keep_run:
!macroend

; The vendor key holds only the install folder, which the uninstaller removes:
; no empty HKLM\Software\Zelvik stays behind.
Function un.onUninstSuccess
    DeleteRegKey /ifempty HKLM "Software\Zelvik"
FunctionEnd
