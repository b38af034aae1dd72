; Installer steps of Zelvik Agent around CPack's NSIS template
; (cmake/Packaging.cmake includes this file and inserts the macros).
; Needs: ZELVIK_UNINSTALL_KEY (the uninstall entry under HKLM).

!define ZELVIK_RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
!define ZELVIK_RUN_VALUE "ZelvikAgent"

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

; An upgrade: the earlier version's uninstaller runs first (no stale DLL or
; plugin of the old version stays beside the new exe), but the user's
; autostart value survives it: every uninstaller removes the value of the
; user who runs it, so it is read before and written back after. Settings,
; log and token are the user's and no uninstaller touches them.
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
    ClearErrors
    ReadRegStr $R3 HKCU "${ZELVIK_RUN_KEY}" "${ZELVIK_RUN_VALUE}"
    StrCpy $R4 "absent"
    IfErrors +2
    StrCpy $R4 "present"
    ExecWait '"$R0" /S _?=$R2'
    StrCmp $R4 "present" 0 zelvik_no_earlier
    WriteRegStr HKCU "${ZELVIK_RUN_KEY}" "${ZELVIK_RUN_VALUE}" "$R3"
  zelvik_no_earlier:
!macroend
