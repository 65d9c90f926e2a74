; The larkway installer for Windows: a per-user install (no administrator rights) into
; %LOCALAPPDATA%\Programs\larkway with both programs, the window's page, the browser
; extension, the CA bundle and the icon; a Start-menu shortcut; an uninstaller that removes
; what was installed and the autostart value, never the user's app folder
; (%LOCALAPPDATA%\larkway: settings, results, logs).
;
; makensis -DSTAGE=<folder with the files> -DOUT=<setup.exe> -DVERSION=<x.y.z> larkway.nsi

Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel user

!ifndef STAGE | OUT | VERSION
  !error "STAGE, OUT and VERSION must be given"
!endif

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\larkway"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"

Name "larkway"
Caption "larkway ${VERSION}"
OutFile "${OUT}"
Icon "${STAGE}\larkway.ico"
UninstallIcon "${STAGE}\larkway.ico"
InstallDir "$LOCALAPPDATA\Programs\larkway"
ShowInstDetails nevershow
ShowUninstDetails nevershow
VIProductVersion "${VERSION}.0"
VIAddVersionKey "ProductName" "larkway"
VIAddVersionKey "FileDescription" "larkway"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "LegalCopyright" "larkway"

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

!include WinMessages.nsh

; A running larkway holds its programs open: it is asked to quit first, as «Выход» would (its
; connection ends and the system proxy is given back), through its GUI thread's window; its
; single-instance marker (a named mutex) tells when it has gone. One that does not go within 20 s
; is left running and nothing is changed: the installer ends with exit code 2 when silent.
!macro CLOSE_RUNNING
  System::Call 'kernel32::OpenMutexW(i 0x00100000, i 0, w "larkway-tray-singleton") p.r0'
  IntPtrCmp $0 0 done
  System::Call 'kernel32::CloseHandle(p r0)'
  FindWindow $1 "larkway-gui"
  IntPtrCmp $1 0 waiting
  SendMessage $1 ${WM_CLOSE} 0 0 /TIMEOUT=5000
  waiting:
  StrCpy $2 0
  poll:
    Sleep 250
    System::Call 'kernel32::OpenMutexW(i 0x00100000, i 0, w "larkway-tray-singleton") p.r0'
    IntPtrCmp $0 0 done
    System::Call 'kernel32::CloseHandle(p r0)'
    IntOp $2 $2 + 1
    IntCmp $2 80 still_running poll still_running
  still_running:
    MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION \
      "larkway запущен и не закрылся. Закройте его (значок в трее → «Выход») и нажмите «Повтор»." \
      /SD IDCANCEL IDRETRY waiting
    SetErrorLevel 2
    Abort
  done:
!macroend

Function .onInit
  SetShellVarContext current
  !insertmacro CLOSE_RUNNING
FunctionEnd

Function un.onInit
  SetShellVarContext current
  !insertmacro CLOSE_RUNNING
FunctionEnd

Section "larkway"
  SetOutPath "$INSTDIR"
  File "${STAGE}\larkway.exe"
  File "${STAGE}\larkway-tray.exe"
  File "${STAGE}\larkway.ico"
  File /r "${STAGE}\web"
  File /r "${STAGE}\extension"
  File /r "${STAGE}\resources"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  CreateShortcut "$SMPROGRAMS\larkway.lnk" "$INSTDIR\larkway-tray.exe" "" "$INSTDIR\larkway.ico" 0

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "larkway"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\larkway.ico"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

Section "Uninstall"
  ; Only what the installer put here, by name: a folder the user pointed the install at may
  ; hold other things.
  Delete "$INSTDIR\larkway.exe"
  Delete "$INSTDIR\larkway-tray.exe"
  Delete "$INSTDIR\larkway.ico"
  RMDir /r "$INSTDIR\web"
  RMDir /r "$INSTDIR\extension"
  RMDir /r "$INSTDIR\resources"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"

  Delete "$SMPROGRAMS\larkway.lnk"
  ; The logon start the application may have registered (its autostart switch).
  DeleteRegValue HKCU "${RUN_KEY}" "larkway"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd
