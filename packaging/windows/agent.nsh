; Installer steps of Zelvik Agent around CPack's NSIS template
; (cmake/Packaging.cmake includes this file and inserts the macros).
; Needs: ZELVIK_UNINSTALL_KEY (the uninstall entry under HKLM).

!define ZELVIK_RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
!define ZELVIK_RUN_VALUE "ZelvikAgent"
; The administrator's settings, read by every user's agent; group policy and
; device management write the same values there.
!define ZELVIK_POLICY_KEY "SOFTWARE\Policies\Zelvik\Agent"

!include FileFunc.nsh
!include WordFunc.nsh

; The statuses a deployment tool reads (README, "Installer statuses"). NSIS's
; own 1 (cancelled) and 2 (the script aborted) are never used for these.
!define ZELVIK_STATUS_RESTART 3010     ; done; files replaced at the next restart
!define ZELVIK_STATUS_IN_USE 32        ; uninstall: the program is in use, nothing removed
!define ZELVIK_STATUS_BAD_FLAG 87      ; a flag's value refused, nothing changed
!define ZELVIK_STATUS_UNSAFE_FOLDER 5  ; the folder may be written by users, nothing changed
!define ZELVIK_STATUS_DOWNGRADE 1638   ; a newer version is installed, nothing changed

; The install folder's owner and access list: Administrators own it; SYSTEM
; and Administrators have full control, Users read and run; inherited by
; everything below, nothing inherited from above.
!define ZELVIK_FOLDER_SDDL "O:BAD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)"
; Where the installer notes the folder it secured (HKLM: administrators only).
!define ZELVIK_STATE_KEY "Software\Zelvik\Zelvik Agent"
; Where an update that must wait for a restart keeps its files until then.
!define ZELVIK_STAGE_NAME ".zelvik-update"

; "1" once this run closed an agent of its session: it starts it again.
; Not when the run is SYSTEM's (a deployment tool's console session): the
; agent would come back as SYSTEM; it starts at the packer's next logon.
Var ZelvikAgentWasRunning
; The earlier install's folder and uninstaller (empty: none).
Var ZelvikOldDir
Var ZelvikOldUninstaller
; "1" when the exe is in use after the close: the files wait in the stage
; folder for the next restart.
Var ZelvikStaged
Var ZelvikStage
Var ZelvikStageFailed
Var ZelvikStageDirs
; The status the run ends with.
Var ZelvikStatus

;; --- Provisioning flags: /TOKEN=, /PRINTER=, /AUTOSTART=1|0 ---
; "1" for each flag given; its value beside it.
Var ZelvikTokenGiven
Var ZelvikToken
Var ZelvikPrinterGiven
Var ZelvikPrinter
Var ZelvikAutostartGiven
Var ZelvikAutostart

; $R5: an argument (a pointer to its UTF-16 text) whose value starts $R4
; characters in. Copies the value into $R6, or stops the run with status 87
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

; Stops the run with the status $R9 and the message $R8, both also in the
; setup log. The install section has made the folder already: a fresh one,
; still empty, goes again.
Function ZelvikStop
    StrCpy $ZelvikStatus $R9
    MessageBox MB_OK|MB_ICONSTOP "$R8" /SD IDOK
    SetOutPath "$TEMP"
    RMDir "$INSTDIR"
    StrCpy $R7 "$R8"
    StrCpy $R6 $ZelvikStatus
    Call ZelvikSetupLog
    SetErrorLevel $ZelvikStatus
    Quit
FunctionEnd

Function ZelvikFlagRefused
    StrCpy $R9 ${ZELVIK_STATUS_BAD_FLAG}
    Call ZelvikStop
FunctionEnd

; The flags, from the command line split as every Windows program splits its
; own (CommandLineToArgvW): a value with blanks or quotes is passed as
; "/TOKEN=a b" or /TOKEN="a b", a quote inside as \", and arrives exactly.
; Flag names are matched whatever their case; the last of a kind counts. A
; refused value stops the run with status 87 before anything is changed.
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

; --- The setup log: what a silent run did and its status ---
; $R7: what was done; $R6: the status. A silent run appends one line to
; %WINDIR%\Logs\ZelvikAgentSetup.log (writable by administrators only), UTF-16
; as Notepad reads it. Never a flag's value: it may be the token.
!macro ZelvikSetupLogFunction UN
Function ${UN}ZelvikSetupLog
    IfSilent 0 zelvik_log_done
    CreateDirectory "$WINDIR\Logs"
    ClearErrors
    FileOpen $R5 "$WINDIR\Logs\ZelvikAgentSetup.log" a
    IfErrors zelvik_log_done
    FileSeek $R5 0 END $R4
    IntCmp $R4 0 0 zelvik_log_line zelvik_log_line
    FileWriteWord $R5 0xFEFF
  zelvik_log_line:
    !if "${UN}" == ""
        ${GetTime} "" "L" $R0 $R1 $R2 $R3 $R4 $R8 $R9
        StrCpy $R3 "установка"
    !else
        ${un.GetTime} "" "L" $R0 $R1 $R2 $R3 $R4 $R8 $R9
        StrCpy $R3 "удаление"
    !endif
    FileWriteUTF16LE $R5 "$R2-$R1-$R0 $R4:$R8:$R9 Zelvik Agent ${ZELVIK_VERSION}, $R3 в $INSTDIR: $R7 Статус: $R6.$\r$\n"
    FileClose $R5
  zelvik_log_done:
FunctionEnd
!macroend
!insertmacro ZelvikSetupLogFunction ""
!insertmacro ZelvikSetupLogFunction "un."

; --- Agents of this installation ---
; $R7: a folder. $R0: how many processes of this session run
; $R7\zelvik-agent.exe. Found by their image, never by a name another
; program could hold. Uses $0-$9.
!macro ZelvikAgentsFunction UN
Function ${UN}ZelvikAgentsIn
    StrCpy $R0 0
    System::Call 'kernel32::GetCurrentProcessId() i .r1'
    System::Call 'kernel32::ProcessIdToSessionId(i r1, *i .r2)'
    System::Alloc 65536
    Pop $3
    System::Call 'kernel32::K32EnumProcesses(p r3, i 65536, *i .r4) i .r5'
    StrCmp $5 0 zelvik_agents_done
    IntOp $4 $4 / 4
    StrCpy $5 0
  zelvik_agents_next:
    IntCmp $5 $4 zelvik_agents_done 0 zelvik_agents_done
    IntOp $6 $5 * 4
    IntPtrOp $6 $3 + $6
    System::Call '*$6(i .r6)'
    IntOp $5 $5 + 1
    System::Call 'kernel32::ProcessIdToSessionId(i r6, *i .r7) i .r8'
    StrCmp $8 0 zelvik_agents_next
    StrCmp $7 $2 0 zelvik_agents_next
    System::Call 'kernel32::OpenProcess(i 0x1000, i 0, i r6) p .r8'
    IntPtrCmp $8 0 zelvik_agents_next
    System::Call 'kernel32::QueryFullProcessImageNameW(p r8, i 0, w .r7, *i ${NSIS_MAX_STRLEN}) i .r9'
    System::Call 'kernel32::CloseHandle(p r8)'
    StrCmp $9 0 zelvik_agents_next
    StrCmp $7 "$R7\zelvik-agent.exe" 0 zelvik_agents_next
    IntOp $R0 $R0 + 1
    Goto zelvik_agents_next
  zelvik_agents_done:
    System::Free $3
FunctionEnd
!macroend
!insertmacro ZelvikAgentsFunction ""
!insertmacro ZelvikAgentsFunction "un."

; Closes every agent of this installation in this session before its files
; are replaced or removed: a running exe is locked, and an agent whose
; trusted_roots.pem is gone never reconnects. Each agent keeps the
; auto-reset event "Local\ZelvikAgent.Close" (src/os/close_request_win32.cpp)
; and leaves as by "Выход" when it is set. The event is set only while an
; agent of this installation runs (by its process): a name some other
; program holds neither blocks nor delays the run. Gives up after about 20 s
; (an agent stuck in a printer dialog); its exe is then in use, and the steps
; after this say what that means.
!macro ZelvikCloseAgent UN
    StrCpy $ZelvikAgentWasRunning 0
    StrCpy $R9 0
  zelvik_close_next:
    StrCpy $R7 $INSTDIR
    Call ${UN}ZelvikAgentsIn
    StrCpy $R1 $R0
    StrCmp $ZelvikOldDir "" zelvik_close_counted
    StrCmp $ZelvikOldDir $INSTDIR zelvik_close_counted
    StrCpy $R7 $ZelvikOldDir
    Call ${UN}ZelvikAgentsIn
    IntOp $R1 $R1 + $R0
  zelvik_close_counted:
    IntCmp $R1 0 zelvik_closed
    StrCpy $ZelvikAgentWasRunning 2   ; seen: started again once it has closed
    System::Call 'kernel32::OpenEventW(i 0x0002, i 0, w "Local\ZelvikAgent.Close") p .R8'
    IntPtrCmp $R8 0 zelvik_close_wait
    System::Call 'kernel32::SetEvent(p R8)'
    System::Call 'kernel32::CloseHandle(p R8)'
  zelvik_close_wait:
    IntOp $R9 $R9 + 1
    IntCmp $R9 100 zelvik_close_gave_up
    Sleep 200
    Goto zelvik_close_next
  zelvik_close_gave_up:
    StrCpy $ZelvikAgentWasRunning 0   ; still running: nothing to start again
    Goto zelvik_close_done
  zelvik_closed:
    StrCmp $ZelvikAgentWasRunning 2 0 zelvik_close_done
    StrCpy $ZelvikAgentWasRunning 1
    ; Not when the run is SYSTEM's (a deployment tool's console session): the
    ; agent would come back as SYSTEM; it starts at the packer's next logon.
    System::Call 'advapi32::ConvertStringSidToSidW(w "S-1-5-18", *p .R7) i .R6'
    StrCmp $R6 0 zelvik_close_done
    System::Call 'advapi32::CheckTokenMembership(p 0, p R7, *i .R6) i .R5'
    System::Call 'kernel32::LocalFree(p R7)'
    StrCmp $R5 0 zelvik_close_done
    StrCmp $R6 0 zelvik_close_done
    StrCpy $ZelvikAgentWasRunning 0
  zelvik_close_done:
!macroend

; $R7: a folder. $R0: "1" while $R7\zelvik-agent.exe is in use (an agent of
; another session, a deployment tool installing as SYSTEM, another program
; holding the file), else "0". A running program cannot be opened for
; writing. Waits about 5 s first: a closed agent takes a moment to end.
!macro ZelvikInUseFunction UN
Function ${UN}ZelvikInUse
    StrCpy $R0 0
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
    StrCpy $R0 1
FunctionEnd
!macroend
!insertmacro ZelvikInUseFunction ""
!insertmacro ZelvikInUseFunction "un."

; --- The install folder ---
; $R7: a folder. $R0: its owner and access list as SDDL text; $R1: ours in
; the same form (the system's own spelling of ZELVIK_FOLDER_SDDL).
Function ZelvikFolderSddl
    StrCpy $R0 ""
    System::Call 'advapi32::GetNamedSecurityInfoW(w R7, i 1, i 5, p 0, p 0, p 0, p 0, *p .r1) i .r0'
    StrCmp $0 0 0 zelvik_sddl_ours
    System::Call 'advapi32::ConvertSecurityDescriptorToStringSecurityDescriptorW(p r1, i 1, i 5, *p .r2, p 0) i .r0'
    System::Call 'kernel32::LocalFree(p r1)'
    StrCmp $0 0 zelvik_sddl_ours
    System::Call '*$2(&w${NSIS_MAX_STRLEN} .R0)'
    System::Call 'kernel32::LocalFree(p r2)'
  zelvik_sddl_ours:
    StrCpy $R1 ""
    System::Call 'advapi32::ConvertStringSecurityDescriptorToSecurityDescriptorW(w "${ZELVIK_FOLDER_SDDL}", i 1, *p .r1, p 0) i .r0'
    StrCmp $0 0 zelvik_sddl_done
    System::Call 'advapi32::ConvertSecurityDescriptorToStringSecurityDescriptorW(p r1, i 1, i 5, *p .r2, p 0) i .r0'
    System::Call 'kernel32::LocalFree(p r1)'
    StrCmp $0 0 zelvik_sddl_done
    System::Call '*$2(&w${NSIS_MAX_STRLEN} .R1)'
    System::Call 'kernel32::LocalFree(p r2)'
  zelvik_sddl_done:
FunctionEnd

; $R7: a folder. $R0: "1" when no user but an administrator can have
; changed what is in it: an installer of this program secured it (noted in
; HKLM, or its owner and access list are this installer's), or it is inside
; Program Files (where users cannot write), or it is empty.
Function ZelvikFolderTrusted
    ; A junction or link: whoever made it can point it elsewhere later.
    StrCpy $R0 0
    System::Call 'kernel32::GetFileAttributesW(w R7) i .R2'
    IntCmp $R2 -1 +3
    IntOp $R2 $R2 & 0x400
    IntCmp $R2 0 0 zelvik_untrusted zelvik_untrusted
    ReadRegStr $R2 HKLM "${ZELVIK_STATE_KEY}" "SecuredFolder"
    StrCmp $R2 $R7 zelvik_trusted
    StrCpy $R2 "$PROGRAMFILES64\"
    StrLen $R3 $R2
    StrCpy $R4 $R7 $R3
    StrCmp $R4 $R2 zelvik_trusted
    StrCpy $R2 "$PROGRAMFILES32\"
    StrLen $R3 $R2
    StrCpy $R4 $R7 $R3
    StrCmp $R4 $R2 zelvik_trusted
    Call ZelvikFolderSddl
    StrCmp $R0 "" +2
    StrCmp $R0 $R1 zelvik_trusted
    ; Empty: nothing in it can have been planted.
    FindFirst $R2 $R3 "$R7\*.*"
  zelvik_trusted_scan:
    StrCmp $R3 "" zelvik_trusted_empty
    StrCmp $R3 "." zelvik_trusted_more
    StrCmp $R3 ".." zelvik_trusted_more
    FindClose $R2
    StrCpy $R0 0
    Return
  zelvik_trusted_more:
    FindNext $R2 $R3
    Goto zelvik_trusted_scan
  zelvik_trusted_empty:
    FindClose $R2
  zelvik_trusted:
    StrCpy $R0 1
  zelvik_untrusted:
FunctionEnd

; The install folder gets this installer's owner and access list before any
; file goes in: a folder at a drive's root would otherwise let every user
; change the agent's files, which the next elevated upgrade runs. A folder
; that holds files no administrator can vouch for (made or written by a user
; before) is refused: securing it would not undo what a user put there.
Function ZelvikSecureFolder
    StrCpy $R7 $INSTDIR
    Call ZelvikFolderTrusted
    StrCmp $R0 1 zelvik_secure_apply
    StrCpy $R8 "Папка $INSTDIR уже содержит файлы, которые могли изменить обычные пользователи этого компьютера. Установка туда небезопасна: выберите другую папку (например, в Program Files) или удалите эту. Ничего не изменено."
    StrCpy $R9 ${ZELVIK_STATUS_UNSAFE_FOLDER}
    Call ZelvikStop
  zelvik_secure_apply:
    System::Call 'advapi32::ConvertStringSecurityDescriptorToSecurityDescriptorW(w "${ZELVIK_FOLDER_SDDL}", i 1, *p .r1, p 0) i .r0'
    StrCmp $0 0 zelvik_secure_failed
    System::Call 'advapi32::GetSecurityDescriptorOwner(p r1, *p .r2, *i .r3) i .r0'
    System::Call 'advapi32::GetSecurityDescriptorDacl(p r1, *i .r3, *p .r4, *i .r5) i .r0'
    ; OWNER | DACL | PROTECTED_DACL
    System::Call 'advapi32::SetNamedSecurityInfoW(w "$INSTDIR", i 1, i 0x80000005, p r2, p 0, p r4, p 0) i .r0'
    System::Call 'kernel32::LocalFree(p r1)'
    StrCmp $0 0 zelvik_secure_done
  zelvik_secure_failed:
    StrCpy $R8 "Не удалось защитить папку $INSTDIR от изменения обычными пользователями. Ничего не изменено."
    StrCpy $R9 ${ZELVIK_STATUS_UNSAFE_FOLDER}
    Call ZelvikStop
  zelvik_secure_done:
FunctionEnd

; --- The earlier version ---
; Finds the earlier install from its uninstall entry: $ZelvikOldUninstaller
; (unquoted) and $ZelvikOldDir, empty when there is none.
Function ZelvikFindEarlier
    StrCpy $ZelvikOldDir ""
    StrCpy $ZelvikOldUninstaller ""
    ReadRegStr $R0 HKLM "${ZELVIK_UNINSTALL_KEY}" "UninstallString"
    StrCmp $R0 "" zelvik_no_earlier
    StrCpy $R1 $R0 1
    StrCmp $R1 '"' 0 +2
    StrCpy $R0 $R0 "" 1
    StrCpy $R1 $R0 1 -1
    StrCmp $R1 '"' 0 +2
    StrCpy $R0 $R0 -1
    IfFileExists "$R0" 0 zelvik_no_earlier
    StrLen $R1 "\Uninstall.exe"
    StrCpy $ZelvikOldDir $R0 -$R1
    StrCpy $ZelvikOldUninstaller $R0
  zelvik_no_earlier:
FunctionEnd

; A silent run never installs an older version over a newer one unless told
; to (/ALLOWDOWNGRADE); an interactive run asks.
Function ZelvikCheckDowngrade
    ReadRegStr $R0 HKLM "${ZELVIK_UNINSTALL_KEY}" "DisplayVersion"
    StrCmp $R0 "" zelvik_downgrade_ok
    ${VersionCompare} $R0 "${ZELVIK_VERSION}" $R1
    StrCmp $R1 1 0 zelvik_downgrade_ok
    ${GetParameters} $R2
    ClearErrors
    ${GetOptions} $R2 "/ALLOWDOWNGRADE" $R3
    IfErrors 0 zelvik_downgrade_ok
    MessageBox MB_YESNO|MB_ICONEXCLAMATION "Установлена более новая версия Zelvik Agent ($R0). Заменить её версией ${ZELVIK_VERSION}?" /SD IDNO IDYES zelvik_downgrade_ok
    StrCpy $R8 "Установлена более новая версия Zelvik Agent ($R0): версия ${ZELVIK_VERSION} не установлена (параметр /ALLOWDOWNGRADE разрешает это). Ничего не изменено."
    StrCpy $R9 ${ZELVIK_STATUS_DOWNGRADE}
    Call ZelvikStop
  zelvik_downgrade_ok:
FunctionEnd

; Before the files: the flags read (a refused one changes nothing), no
; downgrade, the folder secured, the agent closed, the earlier version out.
!macro ZelvikBeforeFiles
    Call ZelvikReadFlags
    Call ZelvikCheckDowngrade
    Call ZelvikFindEarlier
    Call ZelvikSecureFolder
    !insertmacro ZelvikCloseAgent ""
    !insertmacro ZelvikRemoveEarlierVersion
!macroend

; An upgrade: the earlier version's uninstaller runs first (no stale DLL or
; plugin of the old version stays beside the new exe), but the user's
; autostart value survives it: every uninstaller removes the value of the
; user who runs it, so it is read before and written back after; an upgrade
; into another folder points every value that named the old exe at the new
; one. Settings, log and token are the user's and no uninstaller touches them.
; When this folder's exe is still in use, nothing is removed or replaced now:
; the files go to the stage folder and replace the old ones at the next
; restart. When only another folder's exe is in use, the run stops (status
; 32): that folder could be neither removed nor replaced.
!macro ZelvikRemoveEarlierVersion
    StrCpy $ZelvikStaged 0
    StrCpy $ZelvikStage "$INSTDIR\${ZELVIK_STAGE_NAME}"
    StrCmp $ZelvikOldDir "" zelvik_no_earlier
    StrCpy $R7 $ZelvikOldDir
    Call ZelvikInUse
    StrCmp $R0 1 0 zelvik_old_free
    StrCmp $ZelvikOldDir $INSTDIR zelvik_stage
    StrCmp $ZelvikAgentWasRunning 1 0 +2
    Exec '"$ZelvikOldDir\zelvik-agent.exe"'
    StrCpy $R8 "Zelvik Agent используется в другом сеансе или другой программой ($ZelvikOldDir\zelvik-agent.exe). Закройте его там (меню в трее, «Выход») и запустите установку снова. Ничего не изменено."
    StrCpy $R9 ${ZELVIK_STATUS_IN_USE}
    Call ZelvikStop
  zelvik_old_free:
    ; The elevated run never starts a program from a folder users may have
    ; changed: such an earlier version's files are only replaced.
    StrCpy $R7 $ZelvikOldDir
    Call ZelvikFolderTrusted
    StrCmp $R0 1 0 zelvik_checked
    ClearErrors
    ReadRegStr $R3 HKCU "${ZELVIK_RUN_KEY}" "${ZELVIK_RUN_VALUE}"
    StrCpy $R4 "absent"
    IfErrors +2
    StrCpy $R4 "present"
    ; /UPGRADE: the uninstallers that know it leave every user's Run value.
    ; Run in place (_?=), so ExecWait waits for the real work.
    ExecWait '"$ZelvikOldUninstaller" /S /UPGRADE _?=$ZelvikOldDir'
    ; Run in place, the earlier uninstaller cannot remove itself, nor its
    ; folder when the upgrade goes to another one.
    Delete "$ZelvikOldUninstaller"
    RMDir "$ZelvikOldDir"
    SetOutPath "$INSTDIR"
    ; A value that started the exe of the old folder starts the new one: the
    ; agent itself writes it only when its settings are saved.
    StrCpy $R1 '"$ZelvikOldDir\zelvik-agent.exe"'
    StrCmp $R4 "present" 0 zelvik_moved
    StrCmp $R3 $R1 0 +2
    StrCpy $R3 '"$INSTDIR\zelvik-agent.exe"'
    WriteRegStr HKCU "${ZELVIK_RUN_KEY}" "${ZELVIK_RUN_VALUE}" "$R3"
  zelvik_moved:
    ; So do the values of other users whose profile is loaded (an
    ; administrator's account upgrading for a packer who is logged on).
    StrCmp $ZelvikOldDir $INSTDIR zelvik_checked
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
    Call ZelvikInUse
    StrCmp $R0 1 0 zelvik_checked
  zelvik_stage:
    ; The files go to the stage folder (CPack's File command writes where
    ; the output path points); a stage an earlier run left goes first.
    StrCpy $ZelvikStaged 1
    RMDir /r "$ZelvikStage"
    SetOutPath "$ZelvikStage"
  zelvik_checked:
!macroend

; For each staged file: its replacement of the installed one registered for
; the next restart ($R9: the staged file, as ${Locate} hands it over).
Function ZelvikScheduleFile
    Push $0
    Push $1
    Push $2
    Push $3
    StrLen $0 $ZelvikStage
    StrCpy $1 $R9 "" $0
    StrCpy $2 $R8 "" $0
    CreateDirectory "$INSTDIR$2"
    ; MOVEFILE_REPLACE_EXISTING | MOVEFILE_DELAY_UNTIL_REBOOT
    System::Call 'kernel32::MoveFileExW(w R9, w "$INSTDIR$1", i 5) i .r3'
    StrCmp $3 0 0 +2
    StrCpy $ZelvikStageFailed 1
    Pop $3
    Pop $2
    Pop $1
    Pop $0
    Push "go on"
FunctionEnd

; For each staged folder: put in front of the list, so the list holds the
; deepest first.
Function ZelvikListStageDir
    StrCpy $ZelvikStageDirs "$R9|$ZelvikStageDirs"
    Push "go on"
FunctionEnd

; Every staged file replaces the installed one at the next restart, all
; together (never an old exe beside new libraries), then the stage folders
; go, deepest first.
Function ZelvikScheduleStaged
    StrCpy $ZelvikStageFailed 0
    ${Locate} "$ZelvikStage" "/L=F /G=1" "ZelvikScheduleFile"
    StrCpy $ZelvikStageDirs "$ZelvikStage|"
    ${Locate} "$ZelvikStage" "/L=D /G=1" "ZelvikListStageDir"
  zelvik_stage_dirs:
    StrCmp $ZelvikStageDirs "" zelvik_stage_done
    ${WordFind} "$ZelvikStageDirs" "|" "+1" $0
    ${WordFind} "$ZelvikStageDirs" "|" "+1}" $1
    System::Call 'kernel32::MoveFileExW(w r0, p 0, i 4)'
    StrCmp $1 $ZelvikStageDirs zelvik_stage_done
    StrCpy $ZelvikStageDirs $1
    Goto zelvik_stage_dirs
  zelvik_stage_done:
FunctionEnd

; After the files and the uninstall entry: the provisioned settings, what
; Apps & features and inventory tools read, then the agent. A silent run
; starts it again when it closed one, or when asked to (/START); an
; interactive run leaves it to the finish page, whose "run" box is ticked.
; Staged files are registered for the next restart and the run ends with
; 3010; the agent it closed is started again (the old one, until then).
!macro ZelvikFinishInstall
    !insertmacro ZelvikProvision
    WriteRegStr HKLM "${ZELVIK_UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
    ; Run in place (_?=): the tool that runs it waits for the real removal
    ; and reads its status (a copy in %TEMP% would answer 0 at once).
    WriteRegStr HKLM "${ZELVIK_UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\Uninstall.exe" /S _?=$INSTDIR'
    ; Flags, as Windows reads them; Apps & features offers uninstall only.
    WriteRegDWORD HKLM "${ZELVIK_UNINSTALL_KEY}" "NoModify" 1
    WriteRegDWORD HKLM "${ZELVIK_UNINSTALL_KEY}" "NoRepair" 1
    ; Uninstalling is Apps & features' business, not the Start menu's.
    Delete "$SMPROGRAMS\$STARTMENU_FOLDER\Uninstall.lnk"
    ${GetSize} "$INSTDIR" "/S=0K" $R0 $R1 $R2
    WriteRegDWORD HKLM "${ZELVIK_UNINSTALL_KEY}" "EstimatedSize" $R0
    ; Noted after the earlier uninstaller, which removes the key.
    WriteRegStr HKLM "${ZELVIK_STATE_KEY}" "SecuredFolder" "$INSTDIR"
    StrCmp $ZelvikStaged 1 0 zelvik_in_place
    ; The Start-menu shortcut was made while the output path was the stage
    ; (its working folder): made again for the install folder.
    SetOutPath "$INSTDIR"
    CreateShortCut "$SMPROGRAMS\$STARTMENU_FOLDER\Zelvik Agent.lnk" "$INSTDIR\zelvik-agent.exe"
    Call ZelvikScheduleStaged
    StrCmp $ZelvikStageFailed 1 0 zelvik_staged
    StrCpy $R8 "Не удалось подготовить замену файлов Zelvik Agent при перезапуске. Запустите установку снова после перезапуска компьютера."
    StrCpy $ZelvikStatus ${ZELVIK_STATUS_IN_USE}
    MessageBox MB_OK|MB_ICONSTOP "$R8" /SD IDOK
    Goto zelvik_finish_log
  zelvik_staged:
    SetRebootFlag true
    StrCpy $R8 "Zelvik Agent используется в другом сеансе или другой программой: новая версия заменит файлы при следующем перезапуске компьютера."
    StrCpy $ZelvikStatus ${ZELVIK_STATUS_RESTART}
    Goto zelvik_finish_start
  zelvik_in_place:
    StrCpy $R8 "Установлено."
    StrCpy $ZelvikStatus 0
  zelvik_finish_start:
    IfSilent 0 zelvik_finish_log
    StrCmp $ZelvikAgentWasRunning 1 zelvik_start
    ${GetParameters} $R0
    ClearErrors
    ${GetOptions} $R0 "/START" $R1
    IfErrors zelvik_finish_log
  zelvik_start:
    Exec '"$INSTDIR\zelvik-agent.exe"'
  zelvik_finish_log:
    StrCpy $R7 $R8
    StrCpy $R6 $ZelvikStatus
    Call ZelvikSetupLog
    SetErrorLevel $ZelvikStatus
!macroend

; Uninstall: the agent closed, its files not in use (else status 32 and
; nothing removed), then the Run values that point at this program: the
; running user's, and those of every user whose profile is loaded (an
; administrator's account uninstalling for a packer who is logged on). An
; upgrade's run (/UPGRADE) leaves them: the new version goes to the same
; place or writes the value again.
!macro ZelvikUninstallSteps
    StrCpy $ZelvikOldDir ""
    !insertmacro ZelvikCloseAgent "un."
    StrCpy $R7 $INSTDIR
    Call un.ZelvikInUse
    StrCmp $R0 1 0 zelvik_uninstall_free
    StrCmp $ZelvikAgentWasRunning 1 0 +2
    Exec '"$INSTDIR\zelvik-agent.exe"'
    StrCpy $R8 "Zelvik Agent используется в другом сеансе или другой программой ($INSTDIR\zelvik-agent.exe). Закройте его там (меню в трее, «Выход») и запустите удаление снова. Ничего не удалено."
    MessageBox MB_OK|MB_ICONSTOP "$R8" /SD IDOK
    StrCpy $R7 $R8
    StrCpy $R6 ${ZELVIK_STATUS_IN_USE}
    Call un.ZelvikSetupLog
    SetErrorLevel ${ZELVIK_STATUS_IN_USE}
    Quit
  zelvik_uninstall_free:
    RMDir /r "$INSTDIR\${ZELVIK_STAGE_NAME}"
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
; no empty HKLM\Software\Zelvik stays behind. Run in place (the quiet
; uninstall string), the uninstaller cannot delete its own file, which it
; keeps open: Uninstall.exe and the folder stay (the next install into the
; folder rewrites it). Never a removal at the next restart: an install before
; it would lose its new uninstaller.
Function un.onUninstSuccess
    DeleteRegKey /ifempty HKLM "Software\Zelvik"
    StrCpy $R7 "Удалено."
    StrCpy $R6 0
    Call un.ZelvikSetupLog
FunctionEnd
