; Installer steps of Zelvik Agent around CPack's NSIS template
; (cmake/Packaging.cmake includes this file and inserts the macros).
; Needs: ZELVIK_UNINSTALL_KEY (the uninstall entry under HKLM).

!define ZELVIK_RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
!define ZELVIK_RUN_VALUE "ZelvikAgent"
; The administrator's settings, read by every user's agent; group policy and
; device management write the same values there.
!define ZELVIK_POLICY_KEY "SOFTWARE\Policies\Zelvik\Agent"

!include FileFunc.nsh

; "1" once this run closed an agent of its session: it starts it again.
; Not when the run is SYSTEM's (a deployment tool's console session): the
; agent would come back as SYSTEM; it starts at the packer's next logon.
Var ZelvikAgentWasRunning

;; --- Provisioning flags: /TOKEN=, /PRINTER=, /AUTOSTART=1|0 ---
; "1" for each flag given; its value beside it.
Var ZelvikTokenGiven
Var ZelvikToken
Var ZelvikPrinterGiven
Var ZelvikPrinter
Var ZelvikAutostartGiven
Var ZelvikAutostart

; $R5: an argument (a pointer to its UTF-16 text) whose value starts $R4
; characters in. Copies the value into $R6, or stops the run with status 4
; when it is empty, too long for the installer's strings, or holds a
; control character (a token or printer name never does). The value itself
; is never shown: it may be the token.
Function ZelvikFlagValue
    System::Call 'kernel32::lstrlenW(p R5) i .R8'
    IntOp $R8 $R8 - $R4
    IntCmp $R8 0 zelvik_flag_bad zelvik_flag_bad
    IntCmp $R8 ${NSIS_MAX_STRLEN} zelvik_flag_bad 0 zelvik_flag_bad
    IntPtrOp $R9 $R4 * 2
    IntPtrOp $R9 $R5 + $R9
    System::Call 'kernel32::lstrcpynW(w .R6, p R9, i ${NSIS_MAX_STRLEN})'
  zelvik_flag_char:
    System::Call '*$R9(&i2 .R3)'
    IntOp $R3 $R3 & 0xFFFF   ; read signed: letters past U+7FFF are no controls
    IntCmp $R3 0 zelvik_flag_ok
    IntCmp $R3 32 0 zelvik_flag_bad
    IntCmp $R3 127 zelvik_flag_bad
    IntPtrOp $R9 $R9 + 2
    Goto zelvik_flag_char
  zelvik_flag_bad:
    StrCpy $R8 "Параметр $R7 не принят: значение пустое, длиннее ${NSIS_MAX_STRLEN} знаков или содержит управляющие символы. Ничего не изменено."
    Call ZelvikFlagRefused
  zelvik_flag_ok:
FunctionEnd

; Stops the run with status 4 and the message $R8. The install section has
; made the folder already: a fresh one, still empty, goes again.
Function ZelvikFlagRefused
    MessageBox MB_OK|MB_ICONSTOP "$R8" /SD IDOK
    SetOutPath "$TEMP"
    RMDir "$INSTDIR"
    SetErrorLevel 4
    Quit
FunctionEnd

; The flags, from the command line split as every Windows program splits its
; own (CommandLineToArgvW): a value with blanks or quotes is passed as
; "/TOKEN=a b" or /TOKEN="a b", a quote inside as \", and arrives exactly.
; Flag names are matched whatever their case; the last of a kind counts. A
; refused value stops the run with status 4 before anything is changed.
Function ZelvikReadFlags
    StrCpy $ZelvikTokenGiven 0
    StrCpy $ZelvikPrinterGiven 0
    StrCpy $ZelvikAutostartGiven 0
    System::Call 'kernel32::GetCommandLineW() p .R0'
    System::Call 'shell32::CommandLineToArgvW(p R0, *i .R1) p .R2'
    IntPtrCmp $R2 0 zelvik_flags_done
    StrCpy $R0 1   ; argument 0 is the installer itself
  zelvik_flags_next:
    IntCmp $R0 $R1 zelvik_flags_free 0 zelvik_flags_free
    IntPtrOp $R5 $R0 * ${NSIS_PTR_SIZE}
    IntPtrOp $R5 $R2 + $R5
    System::Call '*$R5(p .R5)'
    IntOp $R0 $R0 + 1
    System::Call 'kernel32::lstrcpynW(w .R6, p R5, i 13)'
    StrCpy $R7 $R6 7
    StrCmp $R7 "/TOKEN=" 0 zelvik_flags_printer
    StrCpy $R4 7
    Call ZelvikFlagValue
    StrCpy $ZelvikToken $R6
    StrCpy $ZelvikTokenGiven 1
    Goto zelvik_flags_next
  zelvik_flags_printer:
    StrCpy $R7 $R6 9
    StrCmp $R7 "/PRINTER=" 0 zelvik_flags_autostart
    StrCpy $R4 9
    Call ZelvikFlagValue
    StrCpy $ZelvikPrinter $R6
    StrCpy $ZelvikPrinterGiven 1
    Goto zelvik_flags_next
  zelvik_flags_autostart:
    StrCpy $R7 $R6 11
    StrCmp $R7 "/AUTOSTART=" 0 zelvik_flags_next
    StrCpy $R6 $R6 "" 11
    StrCpy $ZelvikAutostartGiven 1
    StrCpy $ZelvikAutostart 1
    StrCmp $R6 "1" zelvik_flags_next
    StrCpy $ZelvikAutostart 0
    StrCmp $R6 "0" zelvik_flags_next
    System::Call 'kernel32::LocalFree(p R2)'
    StrCpy $R8 "Параметр /AUTOSTART= принимает только 1 или 0. Ничего не изменено."
    Call ZelvikFlagRefused
  zelvik_flags_free:
    System::Call 'kernel32::LocalFree(p R2)'
  zelvik_flags_done:
FunctionEnd

; After the files: the flags' values into the policy key, and the agent into
; the machine's Run key for /AUTOSTART=1 (out of it for /AUTOSTART=0). The
; 64-bit view, where the 64-bit agent reads them, also from a 32-bit
; installer. Without a flag nothing of its kind changes, but an Autostart=1
; set otherwise (group policy) also gets the Run value, naming this folder.
; No installer log, detail line or Add/Remove entry holds the token.
!macro ZelvikProvision
    SetRegView 64
    !ifdef NSIS_CONFIG_LOG
        LogSet off
    !endif
    StrCmp $ZelvikTokenGiven 1 0 +2
    WriteRegStr HKLM "${ZELVIK_POLICY_KEY}" "Token" $ZelvikToken
    StrCpy $ZelvikToken ""
    StrCmp $ZelvikPrinterGiven 1 0 +2
    WriteRegStr HKLM "${ZELVIK_POLICY_KEY}" "PrinterName" $ZelvikPrinter
    StrCmp $ZelvikAutostartGiven 1 0 zelvik_autostart_policy
    WriteRegDWORD HKLM "${ZELVIK_POLICY_KEY}" "Autostart" $ZelvikAutostart
    Goto zelvik_autostart_apply
  zelvik_autostart_policy:
    ClearErrors
    ReadRegDWORD $ZelvikAutostart HKLM "${ZELVIK_POLICY_KEY}" "Autostart"
    IfErrors zelvik_autostart_done
    StrCmp $ZelvikAutostart 1 0 zelvik_autostart_done
  zelvik_autostart_apply:
    StrCmp $ZelvikAutostart 1 0 +3
    WriteRegStr HKLM "${ZELVIK_RUN_KEY}" "${ZELVIK_RUN_VALUE}" '"$INSTDIR\zelvik-agent.exe"'
    Goto zelvik_autostart_done
    DeleteRegValue HKLM "${ZELVIK_RUN_KEY}" "${ZELVIK_RUN_VALUE}"
  zelvik_autostart_done:
    SetRegView default
!macroend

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
    ; The machine's value too, in the view the agent reads.
    SetRegView 64
    ReadRegStr $R0 HKLM "${ZELVIK_RUN_KEY}" "${ZELVIK_RUN_VALUE}"
    StrCmp $R0 $R1 0 +2
    WriteRegStr HKLM "${ZELVIK_RUN_KEY}" "${ZELVIK_RUN_VALUE}" '"$INSTDIR\zelvik-agent.exe"'
    SetRegView default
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

; After the files and the uninstall entry: the provisioned settings, what
; Apps & features and inventory tools read, then the agent. A silent run starts it again when it
; closed one, or when asked to (/START); an interactive run leaves it to the
; finish page, whose "run" box is ticked.
!macro ZelvikFinishInstall
    !insertmacro ZelvikProvision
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
    ; The machine's value (every user's autostart) goes with the program. The
    ; policy values stay: they are the administrator's, the same place group
    ; policy writes, and a repair by uninstall and install must not lose the
    ; token; "reg delete HKLM\SOFTWARE\Policies\Zelvik /f" removes them.
    SetRegView 64
    DeleteRegValue HKLM "${ZELVIK_RUN_KEY}" "${ZELVIK_RUN_VALUE}"
    SetRegView default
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
