; The Windows installer, built with makensis (Debian's nsis) by
; scripts/package-windows.sh, which passes VERSION, EXE (the program), ICON
; and OUTFILE. Installs for all users (with administrator rights; the
; default when the user has them) or for the current user (/CurrentUser),
; with a Start-menu shortcut, an uninstaller and, for all users, inbound
; firewall rules for the program's ports, removed again on uninstall.
; Silent with /S. /FIREWALL-DRYRUN=FILE writes the firewall commands to FILE
; instead of running them (for tests where no firewall can be asked).
Unicode true
; The program is x86-64 only, and so is its installer.
Target amd64-unicode
!define APPNAME "Qelvaro · 电脑端"
!define APPKEY "QelvaroPcClient"
!define PUBLISHER "Qelvaro"
!define RULE "Qelvaro 电脑端"
; The ports the program listens on: sending (TCP 5001 by default), the
; browser view (the next one) and the announcements (UDP 5003).
!define TCP_PORTS "5001,5002"
!define UDP_PORTS "5003"

Name "${APPNAME}"
OutFile "${OUTFILE}"
SetCompressor /SOLID lzma

!define MULTIUSER_EXECUTIONLEVEL Highest
!define MULTIUSER_USE_PROGRAMFILES64
!define MULTIUSER_INSTALLMODE_COMMANDLINE
!define MULTIUSER_INSTALLMODE_INSTDIR "Qelvaro"
!define MULTIUSER_MUI
!include MultiUser.nsh
!include MUI2.nsh
!include FileFunc.nsh
!include LogicLib.nsh

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!insertmacro MUI_PAGE_WELCOME
!insertmacro MULTIUSER_PAGE_INSTALLMODE
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!define MUI_FINISHPAGE_RUN "$INSTDIR\pc_client.exe"
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "SimpChinese"
!insertmacro MUI_LANGUAGE "English"

VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=${LANG_SIMPCHINESE} "ProductName" "${APPNAME}"
VIAddVersionKey /LANG=${LANG_SIMPCHINESE} "FileDescription" "${APPNAME} 安装程序"
VIAddVersionKey /LANG=${LANG_SIMPCHINESE} "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=${LANG_SIMPCHINESE} "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=${LANG_SIMPCHINESE} "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=${LANG_SIMPCHINESE} "LegalCopyright" "© ${PUBLISHER}"

Var DryRun

; Runs one firewall command, or only writes it down for a dry run.
!macro Firewall ARGS
  ${If} $DryRun != ""
    FileOpen $0 $DryRun a
    FileSeek $0 0 END
    FileWriteUTF16LE $0 `netsh ${ARGS}$\r$\n`
    FileClose $0
  ${Else}
    nsExec::Exec `netsh ${ARGS}`
    Pop $0
  ${EndIf}
!macroend

!macro ReadDryRun
  ${GetParameters} $1
  ClearErrors
  ${GetOptions} $1 "/FIREWALL-DRYRUN=" $DryRun
  ${If} ${Errors}
    StrCpy $DryRun ""
  ${EndIf}
!macroend

Function .onInit
  !insertmacro MULTIUSER_INIT
  !insertmacro ReadDryRun
FunctionEnd

Function un.onInit
  !insertmacro MULTIUSER_UNINIT
  !insertmacro ReadDryRun
FunctionEnd

Section "Install"
  SetOutPath "$INSTDIR"
  File "/oname=pc_client.exe" "${EXE}"
  WriteUninstaller "$INSTDIR\uninstall.exe"
  CreateShortCut "$SMPROGRAMS\${APPNAME}.lnk" "$INSTDIR\pc_client.exe"

  !define UNINST "Software\Microsoft\Windows\CurrentVersion\Uninstall\${APPKEY}"
  WriteRegStr SHCTX "${UNINST}" "DisplayName" "${APPNAME}"
  WriteRegStr SHCTX "${UNINST}" "DisplayVersion" "${VERSION}"
  WriteRegStr SHCTX "${UNINST}" "Publisher" "${PUBLISHER}"
  WriteRegStr SHCTX "${UNINST}" "DisplayIcon" "$INSTDIR\pc_client.exe"
  WriteRegStr SHCTX "${UNINST}" "InstallLocation" "$INSTDIR"
  WriteRegStr SHCTX "${UNINST}" "UninstallString" '"$INSTDIR\uninstall.exe" /$MultiUser.InstallMode'
  WriteRegStr SHCTX "${UNINST}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /$MultiUser.InstallMode /S'
  WriteRegDWORD SHCTX "${UNINST}" "NoModify" 1
  WriteRegDWORD SHCTX "${UNINST}" "NoRepair" 1

  ; Firewall rules need administrator rights: only an install for all users.
  ${If} $MultiUser.InstallMode == "AllUsers"
    !insertmacro Firewall `advfirewall firewall add rule name="${RULE} (TCP)" dir=in action=allow program="$INSTDIR\pc_client.exe" protocol=TCP localport=${TCP_PORTS} enable=yes`
    !insertmacro Firewall `advfirewall firewall add rule name="${RULE} (UDP)" dir=in action=allow program="$INSTDIR\pc_client.exe" protocol=UDP localport=${UDP_PORTS} enable=yes`
  ${EndIf}
SectionEnd

Section "Uninstall"
  ${If} $MultiUser.InstallMode == "AllUsers"
    !insertmacro Firewall `advfirewall firewall delete rule name="${RULE} (TCP)"`
    !insertmacro Firewall `advfirewall firewall delete rule name="${RULE} (UDP)"`
  ${EndIf}
  Delete "$SMPROGRAMS\${APPNAME}.lnk"
  Delete "$INSTDIR\pc_client.exe"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  DeleteRegKey SHCTX "Software\Microsoft\Windows\CurrentVersion\Uninstall\${APPKEY}"
SectionEnd
