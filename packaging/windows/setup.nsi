; OSMARIND-Setup.exe: installs the Windows launcher for the player who runs it, without
; administrator rights. The launcher plays the game in its own folder, so the folder chosen here
; is also where the game is downloaded to on the first start.
;
; makensis -DLAUNCHER_EXE=<Quor_Launcher.exe> -DLOADER_DLL=<WebView2Loader.dll>
;          -DLOADER_LICENSE=<WebView2 LICENSE.txt> -DICON=<quor.ico>
;          -DSIDE_BITMAP=<164 x 314 BMP> -DVERSION=<a.b.c> -DOUTFILE=<OSMARIND-Setup.exe> setup.nsi
; Silent use: OSMARIND-Setup.exe /S [/D=<folder>] and "Uninstall OSMARIND Launcher.exe" /S.

!ifndef LAUNCHER_EXE | LOADER_DLL | LOADER_LICENSE | ICON | SIDE_BITMAP | VERSION | OUTFILE
  !error "setup.nsi needs LAUNCHER_EXE, LOADER_DLL, LOADER_LICENSE, ICON, SIDE_BITMAP, VERSION and OUTFILE"
!endif

Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel user
ManifestDPIAware true

!include "MUI2.nsh"
!include "LogicLib.nsh"

!define PRODUCT "OSMARIND Launcher"
!define UNINSTALLER "Uninstall OSMARIND Launcher.exe"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\OSMARIND Launcher"
!define SHORTCUT "OSMARIND Launcher.lnk"
; The Evergreen WebView2 Runtime's client id; its "pv" value is the installed version.
!define WEBVIEW2_CLIENT "Microsoft\EdgeUpdate\Clients\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}"
!define WEBVIEW2_DOWNLOAD "https://go.microsoft.com/fwlink/p/?LinkId=2124703"
!define FILE_ATTRIBUTE_DIRECTORY 0x10
!define FILE_ATTRIBUTE_REPARSE_POINT 0x400

Name "${PRODUCT}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\OSMARIND"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
BrandingText "OSMARIND"
ShowInstDetails show
ShowUninstDetails show

VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=1033 "ProductName" "OSMARIND"
VIAddVersionKey /LANG=1033 "CompanyName" "OSMARIND"
VIAddVersionKey /LANG=1033 "FileDescription" "OSMARIND Launcher Setup"
VIAddVersionKey /LANG=1033 "FileVersion" "${VERSION}.0"
VIAddVersionKey /LANG=1033 "ProductVersion" "${VERSION}.0"
VIAddVersionKey /LANG=1033 "LegalCopyright" "OSMARIND"

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_WELCOMEFINISHPAGE_BITMAP "${SIDE_BITMAP}"
!define MUI_UNWELCOMEFINISHPAGE_BITMAP "${SIDE_BITMAP}"
!define MUI_ABORTWARNING
!define MUI_DIRECTORYPAGE_TEXT_TOP "Setup will install ${PRODUCT} in the following folder. The launcher downloads the game into this same folder when it first starts, so choose a drive with room for it.$\r$\n$\r$\nTo install in a different folder, click Browse and select another folder. Click Next to continue."
!define MUI_COMPONENTSPAGE_NODESC
!define MUI_FINISHPAGE_RUN "$INSTDIR\Quor_Launcher.exe"
!define MUI_FINISHPAGE_RUN_TEXT "Start ${PRODUCT} now"

!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_COMPONENTS
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

Var FolderWasOurs

; A folder is the setup's own to delete later only when the setup made it, found it empty, or
; an earlier setup of ours already owned it: a folder the player kept other things in never is.
Function DecideFolderOwnership
  StrCpy $FolderWasOurs 0
  ReadRegStr $0 HKCU "${UNINSTALL_KEY}" "InstallLocation"
  ; One folder whether or not a name ends in a backslash (the folder page may add one).
  StrCpy $1 $INSTDIR
  ${If} $0 != ""
    ${If} "$0" == "$1\"
    ${OrIf} "$0\" == "$1"
      StrCpy $0 $1
    ${EndIf}
  ${EndIf}
  ${If} $0 == $INSTDIR
    ReadRegDWORD $FolderWasOurs HKCU "${UNINSTALL_KEY}" "OwnsInstallFolder"
    Return
  ${EndIf}
  ${IfNot} ${FileExists} "$INSTDIR\*.*"
    StrCpy $FolderWasOurs 1
    Return
  ${EndIf}
  FindFirst $0 $1 "$INSTDIR\*.*"
  ${DoWhile} $1 != ""
    ${If} $1 != "."
    ${AndIf} $1 != ".."
      FindClose $0
      Return
    ${EndIf}
    FindNext $0 $1
  ${Loop}
  FindClose $0
  StrCpy $FolderWasOurs 1
FunctionEnd

; Not a drive's root and nothing inside the Windows folder: the launcher refuses to keep a game
; there, and the player could not write there anyway.
Function .onVerifyInstDir
  StrLen $0 $INSTDIR
  ${If} $0 <= 3
    Abort
  ${EndIf}
  StrLen $0 $WINDIR
  StrCpy $1 $INSTDIR $0
  StrCpy $2 $INSTDIR 1 $0
  ${If} $1 == $WINDIR
  ${AndIf} $2 == "\"
    Abort
  ${EndIf}
  ${If} $INSTDIR == $WINDIR
    Abort
  ${EndIf}
FunctionEnd

; The launcher draws its window with the WebView2 Runtime, which a setup may not bundle: without
; it the player is told where to get it (the launcher itself says so again at its start).
Function CheckWebView2Runtime
  SetRegView 64
  ReadRegStr $0 HKLM "SOFTWARE\WOW6432Node\${WEBVIEW2_CLIENT}" "pv"
  ${If} $0 == ""
  ${OrIf} $0 == "0.0.0.0"
    ReadRegStr $0 HKCU "Software\${WEBVIEW2_CLIENT}" "pv"
  ${EndIf}
  ${If} $0 == ""
  ${OrIf} $0 == "0.0.0.0"
    ReadRegStr $0 HKLM "SOFTWARE\${WEBVIEW2_CLIENT}" "pv"
  ${EndIf}
  ${If} $0 != ""
  ${AndIf} $0 != "0.0.0.0"
    DetailPrint "Microsoft Edge WebView2 Runtime $0 found."
    Return
  ${EndIf}
  DetailPrint "Microsoft Edge WebView2 Runtime not found: get it from ${WEBVIEW2_DOWNLOAD}"
  MessageBox MB_YESNO|MB_ICONINFORMATION \
    "${PRODUCT} shows its window with the Microsoft Edge WebView2 Runtime, which is not installed on this computer.$\r$\n$\r$\nGet the free Evergreen WebView2 Runtime from Microsoft:$\r$\n${WEBVIEW2_DOWNLOAD}$\r$\n$\r$\nOpen that page now?" \
    /SD IDNO IDNO done
  ExecShell "open" "${WEBVIEW2_DOWNLOAD}"
  done:
FunctionEnd

Section "-${PRODUCT}" SecLauncher
  Call DecideFolderOwnership
  SetOutPath "$INSTDIR"
  File "/oname=Quor_Launcher.exe" "${LAUNCHER_EXE}"
  File "/oname=WebView2Loader.dll" "${LOADER_DLL}"
  File "/oname=WebView2Loader-LICENSE.txt" "${LOADER_LICENSE}"
  WriteUninstaller "$INSTDIR\${UNINSTALLER}"

  CreateShortcut "$SMPROGRAMS\${SHORTCUT}" "$INSTDIR\Quor_Launcher.exe" "" \
    "$INSTDIR\Quor_Launcher.exe" 0 SW_SHOWNORMAL "" "${PRODUCT}"

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "OSMARIND"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\Quor_Launcher.exe,0"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\${UNINSTALLER}"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\${UNINSTALLER}" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "OwnsInstallFolder" $FolderWasOurs

  Call CheckWebView2Runtime
SectionEnd

Section "Desktop shortcut" SecDesktop
  CreateShortcut "$DESKTOP\${SHORTCUT}" "$INSTDIR\Quor_Launcher.exe" "" \
    "$INSTDIR\Quor_Launcher.exe" 0 SW_SHOWNORMAL "" "${PRODUCT}"
SectionEnd

; ---- Uninstall --------------------------------------------------------------------------------

; The path Windows resolves the entry on the stack to, without following a link at the entry
; itself (empty when it cannot be opened). Wine shows a link to a file as that file and resolves
; it to where it leads, so an entry whose path comes back changed is a link.
Function un.FinalPath
  Exch $0
  Push $1
  Push $2
  ; FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, OPEN_EXISTING, shared for all.
  System::Call 'kernel32::CreateFileW(w r0, i 0, i 7, p 0, i 3, i 0x02200000, p 0) p .r1'
  StrCpy $0 ""
  ${If} $1 != -1
    System::Call 'kernel32::GetFinalPathNameByHandleW(p r1, w .r0, i ${NSIS_MAX_STRLEN}, i 0) i .r2'
    ${If} $2 = 0
    ${OrIf} $2 >= ${NSIS_MAX_STRLEN}
      StrCpy $0 ""
    ${EndIf}
    System::Call 'kernel32::CloseHandle(p r1)'
  ${EndIf}
  Pop $2
  Pop $1
  Exch $0
FunctionEnd

; Deletes the folder on the stack and everything in it, except links (junctions, symbolic links,
; and what Wine shows in their place): those are left where they are with what they lead to,
; since not every system removes a link without touching its target (Wine's DeleteFile removes
; the file a link leads to).
Function un.RemoveTreeWithoutLinks
  Exch $R0
  Push $R1
  Push $R2
  Push $R3
  Push $R4
  Push $R5
  Push $R0
  Call un.FinalPath
  Pop $R4
  ${If} $R4 != ""
    FindFirst $R1 $R2 "$R0\*.*"
    ${DoWhile} $R2 != ""
      ${If} $R2 != "."
      ${AndIf} $R2 != ".."
        System::Call 'kernel32::GetFileAttributesW(w "$R0\$R2") i .R3'
        Push "$R0\$R2"
        Call un.FinalPath
        Pop $R5
        ${If} $R3 = -1
          ; gone meanwhile
        ${ElseIf} $R3 & ${FILE_ATTRIBUTE_REPARSE_POINT}
        ${OrIf} $R5 != "$R4\$R2"
          DetailPrint "Left the link $R0\$R2 in place."
        ${ElseIf} $R3 & ${FILE_ATTRIBUTE_DIRECTORY}
          Push "$R0\$R2"
          Call un.RemoveTreeWithoutLinks
        ${Else}
          Delete "$R0\$R2"
        ${EndIf}
      ${EndIf}
      FindNext $R1 $R2
    ${Loop}
    FindClose $R1
    RMDir "$R0"
  ${EndIf}
  Pop $R5
  Pop $R4
  Pop $R3
  Pop $R2
  Pop $R1
  Pop $R0
FunctionEnd

Section "Uninstall"
  ; A running launcher holds its executable: ask the player to close it first.
  retry:
  ClearErrors
  Delete "$INSTDIR\Quor_Launcher.exe"
  ${If} ${FileExists} "$INSTDIR\Quor_Launcher.exe"
    MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION \
      "${PRODUCT} is running. Close it, then choose Retry." /SD IDCANCEL IDRETRY retry
    Abort "${PRODUCT} is running: nothing was removed."
  ${EndIf}
  Delete "$INSTDIR\WebView2Loader.dll"
  Delete "$INSTDIR\WebView2Loader-LICENSE.txt"
  Delete "$INSTDIR\.quor_lock"
  Delete "$INSTDIR\${UNINSTALLER}"
  Delete "$SMPROGRAMS\${SHORTCUT}"
  Delete "$DESKTOP\${SHORTCUT}"

  ; The launcher's own data: its settings, its browser profile, its logs and a pending update.
  Push "$LOCALAPPDATA\Quor"
  Call un.RemoveTreeWithoutLinks

  ReadRegDWORD $0 HKCU "${UNINSTALL_KEY}" "OwnsInstallFolder"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"

  ; What is left in the folder is the game the launcher downloaded (and the player's own files).
  RMDir "$INSTDIR"
  ${If} ${FileExists} "$INSTDIR\*.*"
    ${If} $0 = 1
      MessageBox MB_YESNO|MB_ICONQUESTION|MB_DEFBUTTON2 \
        "Also delete the game files in $INSTDIR?$\r$\n$\r$\nChoose No to keep them: installing the launcher into this folder again finds them and downloads only what changed." \
        /SD IDNO IDNO keep
      Push "$INSTDIR"
      Call un.RemoveTreeWithoutLinks
      Goto done
    ${EndIf}
    keep:
    DetailPrint "The game files in $INSTDIR were kept."
  ${EndIf}
  done:
SectionEnd
