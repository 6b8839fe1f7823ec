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
Var GameFolder

; ---- Paths ------------------------------------------------------------------------------------
; Two names of one folder (letter case, short names, "..", a link or junction on the way) are
; compared in the form Windows resolves them to. The setup and the uninstaller each get their own
; copy of the functions both use: NSIS keeps the two programs' code apart.

; The path Windows resolves the path on the stack to ("\\?\C:\..."), opened with `flags`; empty
; when nothing can be opened there. Wine resolves a link at the end of the path whatever the flags.
!macro FINAL_PATH_FUNCTION NAME FLAGS
Function ${NAME}
  Exch $0
  Push $1
  Push $2
  ; No access asked, shared for all, OPEN_EXISTING.
  System::Call 'kernel32::CreateFileW(w r0, i 0, i 7, p 0, i 3, i ${FLAGS}, p 0) p .r1'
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
!macroend
; Where the path leads, links and junctions followed (FILE_FLAG_BACKUP_SEMANTICS opens folders).
!insertmacro FINAL_PATH_FUNCTION "ResolvedPath" 0x02000000
!insertmacro FINAL_PATH_FUNCTION "un.ResolvedPath" 0x02000000
; The entry itself, a link or junction at the end of the path not followed
; (| FILE_FLAG_OPEN_REPARSE_POINT).
!insertmacro FINAL_PATH_FUNCTION "un.EntryPath" 0x02200000

; Splits the path on the stack at its last backslash: pops as the folder, then the name.
!macro FOLDER_AND_NAME_FUNCTION UN
Function ${UN}FolderAndName
  Exch $0
  Push $1
  Push $2
  StrLen $1 $0
  ${Do}
    IntOp $1 $1 - 1
    ${If} $1 < 0
      ${ExitDo}
    ${EndIf}
    StrCpy $2 $0 1 $1
    ${If} $2 == "\"
      ${ExitDo}
    ${EndIf}
  ${Loop}
  ${If} $1 < 0
    StrCpy $2 $0
    StrCpy $1 ""
  ${Else}
    IntOp $2 $1 + 1
    StrCpy $2 $0 "" $2
    StrCpy $1 $0 $1
  ${EndIf}
  ; The stack holds $0 $1 $2 as they were: give them back, leaving the name, then the folder.
  Exch $2
  Exch
  Exch $1
  Exch 2
  Pop $0
  Exch
FunctionEnd
!macroend
!insertmacro FOLDER_AND_NAME_FUNCTION ""
!insertmacro FOLDER_AND_NAME_FUNCTION "un."

; The path on the stack in the one form every name of its place shares: the full path
; (GetFullPathName: no "..", no "/"), its longest part that exists as Windows resolves it (links,
; junctions, short names, letter case), then the names after it that do not exist yet as written.
; The full path as it is when not even its drive exists.
!macro CANONICAL_PATH_FUNCTION UN
Function ${UN}CanonicalPath
  Exch $0
  Push $1  ; the part that may exist
  Push $2  ; the names after it, each with its backslash
  Push $3
  Push $4
  System::Call 'kernel32::GetFullPathNameW(w r0, i ${NSIS_MAX_STRLEN}, w .r1, p 0) i .r3'
  ${If} $3 = 0
  ${OrIf} $3 >= ${NSIS_MAX_STRLEN}
    StrCpy $1 $0
  ${EndIf}
  ${Do}
    StrLen $3 $1
    StrCpy $4 $1 1 -1
    ${If} $3 <= 3
    ${OrIf} $4 != "\"
      ${ExitDo}
    ${EndIf}
    StrCpy $1 $1 -1
  ${Loop}
  StrCpy $0 $1
  StrCpy $2 ""
  ${Do}
    Push $1
    Call ${UN}ResolvedPath
    Pop $3
    ${If} $3 != ""
      ; A drive's root resolves to "\\?\C:\": its backslash comes with the next name.
      StrCpy $4 $3 1 -1
      ${If} $4 == "\"
        StrCpy $3 $3 -1
      ${EndIf}
      StrCpy $0 "$3$2"
      ${ExitDo}
    ${EndIf}
    StrLen $3 $1
    ${If} $3 <= 3
      ${ExitDo}
    ${EndIf}
    Push $1
    Call ${UN}FolderAndName
    Pop $3
    Pop $4
    StrLen $1 $3
    ${If} $1 < 2
      ${ExitDo}
    ${EndIf}
    StrCpy $2 "\$4$2"
    StrCpy $1 $3
    ; "C:" is the current folder on drive C; its root is meant.
    StrCpy $4 $1 1 -1
    ${If} $4 == ":"
      StrCpy $1 "$1\"
    ${EndIf}
  ${Loop}
  Pop $4
  Pop $3
  Pop $2
  Pop $1
  Exch $0
FunctionEnd
!macroend
!insertmacro CANONICAL_PATH_FUNCTION ""
!insertmacro CANONICAL_PATH_FUNCTION "un."

; Push a path, then a folder, both in CanonicalPath's form: pops 1 when the path is that folder or
; inside it, else 0.
Function IsAtOrBelow
  Exch $1
  Exch
  Exch $0
  Push $2
  Push $3
  StrLen $2 $1
  StrCpy $3 $0 $2
  ${If} $2 = 0
  ${OrIf} $3 != $1
    StrCpy $0 0
  ${Else}
    StrCpy $3 $0 1 $2
    StrCpy $0 0
    ${If} $3 == ""
    ${OrIf} $3 == "\"
      StrCpy $0 1
    ${EndIf}
  ${EndIf}
  Pop $3
  Pop $2
  Exch
  Pop $1
  Exch $0
FunctionEnd

; 1 when the Apps & features entry describes the folder $INSTDIR, 0 when it describes another
; folder (a later install elsewhere took the entry over), empty when there is no entry.
!macro REGISTERED_HERE_FUNCTION UN
Function ${UN}RegisteredHere
  Push $0
  Push $1
  ReadRegStr $0 HKCU "${UNINSTALL_KEY}" "InstallLocation"
  ${If} $0 != ""
    Push $0
    Call ${UN}CanonicalPath
    Pop $0
    Push $INSTDIR
    Call ${UN}CanonicalPath
    Pop $1
    ${If} $0 == $1
      StrCpy $0 1
    ${Else}
      StrCpy $0 0
    ${EndIf}
  ${EndIf}
  Pop $1
  Exch $0
FunctionEnd
!macroend
!insertmacro REGISTERED_HERE_FUNCTION ""
!insertmacro REGISTERED_HERE_FUNCTION "un."

; ---- Install ----------------------------------------------------------------------------------

; A folder is the setup's own to delete later only when the setup made it, found it empty, or
; an earlier setup of ours already owned it: a folder the player kept other things in never is.
; What the uninstall entry says of ownership is only taken for the folder it describes.
Function DecideFolderOwnership
  StrCpy $FolderWasOurs 0
  Call RegisteredHere
  Pop $0
  ${If} $0 == 1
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

; Why the launcher may not be installed in $INSTDIR, or nothing when it may; the launcher keeps
; its game in the folder it is installed in. Never a drive's root; nothing inside the Windows
; folder (the launcher refuses a game there, and the player could not write there anyway); and
; neither a folder inside the launcher's data folder nor one that holds it: the uninstaller deletes
; the data folder and may keep the game, so neither may be part of the other.
Function FolderRefusal
  Push $0
  Push $1
  Push $2
  Push $INSTDIR
  Call CanonicalPath
  Pop $0
  ; A root the system resolves ends in its colon ("\\?\C:"), one it cannot is still "Q:\".
  StrLen $1 $0
  StrCpy $2 $0 1 -1
  ${If} $1 <= 3
  ${OrIf} $2 == ":"
    StrCpy $2 "is a drive's root"
    Goto done
  ${EndIf}
  Push $0
  Push $WINDIR
  Call CanonicalPath
  Call IsAtOrBelow
  Pop $2
  ${If} $2 = 1
    StrCpy $2 "is inside the Windows folder"
    Goto done
  ${EndIf}
  Push "$LOCALAPPDATA\Quor"
  Call CanonicalPath
  Pop $1
  Push $0
  Push $1
  Call IsAtOrBelow
  Pop $2
  ${If} $2 = 1
    StrCpy $2 "is inside the launcher's data folder $LOCALAPPDATA\Quor"
    Goto done
  ${EndIf}
  Push $1
  Push $0
  Call IsAtOrBelow
  Pop $2
  ${If} $2 = 1
    StrCpy $2 "holds the launcher's data folder $LOCALAPPDATA\Quor"
    Goto done
  ${EndIf}
  StrCpy $2 ""
  done:
  Exch $2
  Exch 2
  Pop $0
  Pop $1
FunctionEnd

Function .onVerifyInstDir
  Push $0
  Call FolderRefusal
  Pop $0
  ${If} $0 != ""
    Pop $0
    Abort
  ${EndIf}
  Pop $0
FunctionEnd

; The folder a /D= on the command line names, as NSIS reads it (the rest of the line after the
; first " /D=" past the program's own name), with the error flag clear; the flag set when there
; is none. $CMDLINE cannot tell: NSIS cuts the /D= off it.
Function GivenFolder
  Push $0  ; the command line
  Push $1  ; its length
  Push $2  ; where in it
  Push $3
  System::Call 'kernel32::GetCommandLineW() w .r0'
  StrLen $1 $0
  StrCpy $2 0
  ; Past the program's name when it is quoted (it may hold " /D=" itself).
  StrCpy $3 $0 1
  ${If} $3 == '"'
    ${Do}
      IntOp $2 $2 + 1
      StrCpy $3 $0 1 $2
      ${If} $2 >= $1
      ${OrIf} $3 == '"'
        ${ExitDo}
      ${EndIf}
    ${Loop}
  ${EndIf}
  StrCpy $3 ""
  SetErrors
  ${Do}
    ${If} $2 >= $1
      ${ExitDo}
    ${EndIf}
    StrCpy $3 $0 4 $2
    ${If} $3 S== " /D="
      IntOp $2 $2 + 4
      StrCpy $3 $0 "" $2
      ClearErrors
      ${ExitDo}
    ${EndIf}
    StrCpy $3 ""
    IntOp $2 $2 + 1
  ${Loop}
  StrCpy $0 $3
  Pop $3
  Pop $2
  Pop $1
  Exch $0
FunctionEnd

; Writes the text on the stack to the standard error of whoever started the setup, when it gave
; it one (a script's redirection); a setup started from Explorer has none.
Function TellTheCaller
  Exch $0
  Push $1
  System::Call 'kernel32::GetStdHandle(i -12) p .r1'
  ${If} $1 != 0
  ${AndIf} $1 != -1
    FileWrite $1 $0
  ${EndIf}
  Pop $1
  Pop $0
FunctionEnd

; A silent install shows no folder page, and NSIS runs .onVerifyInstDir only for that page: the
; setup refuses a silent install's folder here instead, with exit code 2 and nothing installed. A
; /D= folder NSIS itself threw away for its default (a drive that does not exist, a path that is
; not a full one) is refused too: the caller named that folder, not the default.
Function .onInit
  ${IfNot} ${Silent}
    Return
  ${EndIf}
  StrCpy $1 $INSTDIR
  StrCpy $0 ""
  Call GivenFolder
  Pop $2
  ${IfNot} ${Errors}
    StrCpy $1 $2
    ; NSIS takes the folder as written, a backslash at its end or not.
    StrCpy $3 $2 1 -1
    ${If} $3 == "\"
      StrCpy $2 $2 -1
    ${EndIf}
    StrCpy $3 $INSTDIR 1 -1
    StrCpy $4 $INSTDIR
    ${If} $3 == "\"
      StrCpy $4 $INSTDIR -1
    ${EndIf}
    ${If} $2 != $4
      ; Why, when the folder rule can tell; else the reason NSIS had.
      StrCpy $4 $INSTDIR
      StrCpy $INSTDIR $1
      Call FolderRefusal
      Pop $0
      StrCpy $INSTDIR $4
      ${If} $0 == ""
        StrCpy $0 "is not a folder Windows can use (no such drive, or not a full path)"
      ${EndIf}
    ${EndIf}
  ${EndIf}
  ${If} $0 == ""
    Call FolderRefusal
    Pop $0
  ${EndIf}
  ${If} $0 != ""
    Push "OSMARIND-Setup: nothing was installed: $1 $0. Choose another folder with /D=<folder>.$\r$\n"
    Call TellTheCaller
    SetErrorLevel 2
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

; What the entry at the path on the stack is: "" (nothing there), "file", "folder", "link" (a link
; to a file) or "folder link" (a junction, or a link to a folder). An entry is a link when
; Windows marks it as one (FILE_ATTRIBUTE_REPARSE_POINT: junctions, symbolic links) or when its
; own path resolves elsewhere than its folder's and its name: Wine shows a link to a file as that
; file. An entry that cannot be opened counts as a link, and so is never touched.
Function un.EntryKind
  Exch $0
  Push $1
  Push $2
  Push $3
  Push $4
  System::Call 'kernel32::GetFileAttributesW(w r0) i .r1'
  ${If} $1 = -1
    StrCpy $0 ""
  ${Else}
    Push $0
    Call un.EntryPath
    Pop $4
    Push $0
    Call un.FolderAndName
    Pop $2
    Pop $3
    Push $2
    Call un.ResolvedPath
    Pop $2
    StrCpy $0 "file"
    ${If} $1 & ${FILE_ATTRIBUTE_REPARSE_POINT}
    ${OrIf} $2 == ""
    ${OrIf} $4 != "$2\$3"
      StrCpy $0 "link"
    ${EndIf}
    ${If} $1 & ${FILE_ATTRIBUTE_DIRECTORY}
      StrCpy $0 "folder"
      ${If} $1 & ${FILE_ATTRIBUTE_REPARSE_POINT}
      ${OrIf} $2 == ""
      ${OrIf} $4 != "$2\$3"
        StrCpy $0 "folder link"
      ${EndIf}
    ${EndIf}
  ${EndIf}
  Pop $4
  Pop $3
  Pop $2
  Pop $1
  Exch $0
FunctionEnd

; Deletes the launcher's own file at the path on the stack, never what a link there leads to, and
; pops "" when the name is free, "left" when a folder or a link it could not remove holds it (left
; in place), "in use" when the file could not be deleted. Wine's DeleteFile deletes the file a link
; leads to, so a link to a file is first replaced by a new empty file of ours (a rename replaces
; the entry itself, on Windows and under Wine alike), which is then deleted.
Function un.DeleteLaunchersFile
  Exch $0
  Push $1
  Push $2
  Push $3
  Push $0
  Call un.EntryKind
  Pop $1
  ${If} $1 == "file"
    Delete $0
  ${ElseIf} $1 == "link"
    Push $0
    Call un.FolderAndName
    Pop $2
    Pop $3
    System::Call 'kernel32::GetCurrentProcessId() i .r3'
    StrCpy $2 "$2\.quor_uninstall_$3.tmp"
    ; GENERIC_WRITE, not shared, CREATE_NEW, FILE_ATTRIBUTE_NORMAL.
    System::Call 'kernel32::CreateFileW(w r2, i 0x40000000, i 0, p 0, i 1, i 0x80, p 0) p .r3'
    ${If} $3 != -1
      System::Call 'kernel32::CloseHandle(p r3)'
      ; MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH
      System::Call 'kernel32::MoveFileExW(w r2, w r0, i 9) i .r3'
      ${If} $3 <> 0
        Delete $0
      ${Else}
        Delete $2
      ${EndIf}
    ${EndIf}
  ${EndIf}
  System::Call 'kernel32::GetFileAttributesW(w r0) i .r2'
  ${If} $2 = -1
    StrCpy $0 ""
  ${ElseIf} $1 == "file"
    StrCpy $0 "in use"
  ${Else}
    DetailPrint "Left $0 in place: it is not the launcher's file."
    StrCpy $0 "left"
  ${EndIf}
  Pop $3
  Pop $2
  Pop $1
  Exch $0
FunctionEnd

!macro DELETE_LAUNCHERS_FILE PATH
  Push "${PATH}"
  Call un.DeleteLaunchersFile
  Pop $R9
!macroend

; Push the folder to keep ("" for none), then the folder to delete: deletes that folder and
; everything in it except links (junctions, symbolic links, and what Wine shows in their place)
; and the folder to keep. Links are left where they are with what they lead to, since not every
; system removes a link without touching its target (Wine's DeleteFile and RemoveDirectory remove
; what a link leads to). The folder itself is looked at as its entries are: a data folder that is
; a junction to a folder of the player's is left alone. The folder to keep is in un.EntryPath's form.
Function un.RemoveTreeWithoutLinks
  Exch $R0
  Exch
  Exch $R6
  Push $R1
  Push $R2
  Push $R3
  Push $R4
  Push $R5
  Push $R0
  Call un.EntryKind
  Pop $R3
  Push $R0
  Call un.EntryPath
  Pop $R4
  ${If} $R3 == "link"
  ${OrIf} $R3 == "folder link"
    DetailPrint "Left the link $R0 in place, with what it leads to."
  ${ElseIf} $R3 != "folder"
    ; nothing there
  ${ElseIf} $R6 != ""
  ${AndIf} $R4 == $R6
    DetailPrint "Kept the game folder $R0."
  ${Else}
    FindFirst $R1 $R2 "$R0\*.*"
    ${DoWhile} $R2 != ""
      ${If} $R2 != "."
      ${AndIf} $R2 != ".."
        System::Call 'kernel32::GetFileAttributesW(w "$R0\$R2") i .R3'
        Push "$R0\$R2"
        Call un.EntryPath
        Pop $R5
        ${If} $R3 = -1
          ; gone meanwhile
        ${ElseIf} $R3 & ${FILE_ATTRIBUTE_REPARSE_POINT}
        ${OrIf} $R5 != "$R4\$R2"
          DetailPrint "Left the link $R0\$R2 in place."
        ${ElseIf} $R3 & ${FILE_ATTRIBUTE_DIRECTORY}
          Push $R6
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
  Pop $R6
  Pop $R0
FunctionEnd

Section "Uninstall"
  ; The game folder, should it be inside the data folder (an older setup allowed that).
  Push $INSTDIR
  Call un.EntryPath
  Pop $GameFolder

  ; A running launcher holds its executable: ask the player to close it first.
  retry:
  !insertmacro DELETE_LAUNCHERS_FILE "$INSTDIR\Quor_Launcher.exe"
  ${If} $R9 == "in use"
    MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION \
      "${PRODUCT} is running. Close it, then choose Retry." /SD IDCANCEL IDRETRY retry
    Abort "${PRODUCT} is running: nothing was removed."
  ${EndIf}
  !insertmacro DELETE_LAUNCHERS_FILE "$INSTDIR\WebView2Loader.dll"
  !insertmacro DELETE_LAUNCHERS_FILE "$INSTDIR\WebView2Loader-LICENSE.txt"
  !insertmacro DELETE_LAUNCHERS_FILE "$INSTDIR\.quor_lock"
  !insertmacro DELETE_LAUNCHERS_FILE "$INSTDIR\${UNINSTALLER}"

  ; The shortcuts, the launcher's data and the Apps & features entry belong to the install the entry
  ; describes: after an install elsewhere, this folder's uninstaller leaves them to that one.
  StrCpy $0 0
  Call un.RegisteredHere
  Pop $1
  ${If} $1 == 0
    ReadRegStr $2 HKCU "${UNINSTALL_KEY}" "InstallLocation"
    DetailPrint "${PRODUCT} is also installed in $2: its shortcuts, its settings and its Apps & features entry stay."
  ${Else}
    !insertmacro DELETE_LAUNCHERS_FILE "$SMPROGRAMS\${SHORTCUT}"
    !insertmacro DELETE_LAUNCHERS_FILE "$DESKTOP\${SHORTCUT}"
    ; The launcher's own data: its settings, its browser profile, its logs and a pending update.
    Push $GameFolder
    Push "$LOCALAPPDATA\Quor"
    Call un.RemoveTreeWithoutLinks
    ${If} $1 == 1
      ReadRegDWORD $0 HKCU "${UNINSTALL_KEY}" "OwnsInstallFolder"
      DeleteRegKey HKCU "${UNINSTALL_KEY}"
    ${EndIf}
  ${EndIf}

  ; What is left in the folder is the game the launcher downloaded (and the player's own files).
  Push $INSTDIR
  Call un.EntryKind
  Pop $1
  ${If} $1 == "folder"
    RMDir "$INSTDIR"
  ${EndIf}
  ${If} ${FileExists} "$INSTDIR\*.*"
    ${If} $0 = 1
      MessageBox MB_YESNO|MB_ICONQUESTION|MB_DEFBUTTON2 \
        "Also delete the game files in $INSTDIR?$\r$\n$\r$\nChoose No to keep them: installing the launcher into this folder again finds them and downloads only what changed." \
        /SD IDNO IDNO keep
      Push ""
      Push "$INSTDIR"
      Call un.RemoveTreeWithoutLinks
      Goto done
    ${EndIf}
    keep:
    DetailPrint "The game files in $INSTDIR were kept."
  ${EndIf}
  done:
SectionEnd
