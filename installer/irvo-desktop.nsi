; The IRVO Desktop installer, built with makensis on the build machine:
;   makensis -DVERSION=1.0.0 -DEXE=irvo-desktop.exe -DICON=irvo-desktop.ico
;            -DRULES=firewall-rules.nsh -DOUTFILE=irvo-desktop-setup.exe irvo-desktop.nsi
;
; It installs the program into Program Files (64-bit), puts the folder on
; the installing user's PATH, adds a Start-menu entry for the tray and a
; scheduled task that starts the tray at that user's logon with the highest
; rights, so the service can change the machine's network settings without a
; UAC prompt each time. The per-user pieces (PATH, Start-menu entry, task,
; the service's files under the roaming application data) belong to the user
; who runs the setup; the same user should run the uninstaller.
;
; Windows tools are always started from the system folder by full path,
; never found through PATH.

Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma

!ifndef VERSION | EXE | ICON | RULES | OUTFILE
  !error "define VERSION, EXE, ICON, RULES and OUTFILE"
!endif

!include MUI2.nsh
!include LogicLib.nsh
!include WinMessages.nsh
!include FileFunc.nsh
!include "${RULES}"

!define PRODUCT "IRVO Desktop"
!define COMPANY "Calvestra Corporation"
!define UNINST_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\IRVO Desktop"
!define OWN_KEY "Software\Calvestra\IRVO Desktop"
!define TASK "IRVO Desktop"
!define TRAY_CLASS "CalvestraIrvoDesktop"
!define ENV_KEY "Environment"
!define PROXY_KEY "Software\Microsoft\Windows\CurrentVersion\Internet Settings"
; Where the service keeps its runtime file, and where the installed entries
; tell it to read the Moravel ID session token from.
!define DATA_DIR "$APPDATA\calvestra\irvo-desktop"
!define RUNTIME_FILE "${DATA_DIR}\local.json"
!define TOKEN_FILE "${DATA_DIR}\session"

Name "${PRODUCT}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\${PRODUCT}"
InstallDirRegKey HKLM "${OWN_KEY}" "InstallDir"
RequestExecutionLevel admin
ShowInstDetails show
ShowUninstDetails show
BrandingText "${COMPANY}"

VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=1033 "ProductName" "${PRODUCT} Setup"
VIAddVersionKey /LANG=1033 "CompanyName" "${COMPANY}"
VIAddVersionKey /LANG=1033 "FileDescription" "${PRODUCT} Setup"
VIAddVersionKey /LANG=1033 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "LegalCopyright" "Copyright (C) ${COMPANY}"

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_COMPONENTSPAGE_NODESC
!insertmacro MUI_PAGE_COMPONENTS
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

; What could not be undone, one line each; shown at the end.
Var Leftovers
Var LockdownStuck
Var RecordKind
; What the Start-menu entry and the logon task run: the tray, with lockdown
; unless it was left out.
Var RunArgs

!define WINTUN_NOTE "wintun.dll was not found beside the setup program.$\r$\n$\r$\nIRVO VPN mode needs it in $INSTDIR (get wintun.dll for amd64 from wintun.net and copy it there). Until then, choosing IRVO VPN puts the machine into the kill switch: the status says fail-closed, with a detail beginning $\"tun: cannot load wintun.dll$\". Tor mode and off work without it."

; ---------------------------------------------------------------------------
; Shared by the installer (when it replaces a running copy) and the uninstaller.

; $R0 = a PATH list, $R1 = a folder. Returns in $R2 the list without every
; entry equal to the folder (with or without a final backslash, any letter
; case); all other entries, empty ones too, stay in their order.
!macro PATH_WITHOUT_FUNC PREFIX
Function ${PREFIX}PathWithout
  Push $3
  Push $4
  Push $5
  Push $6
  StrCpy $R2 ""
  StrCpy $3 ""   ; the entry being read
  StrCpy $4 0    ; position in the list
  StrCpy $6 0    ; entries kept so far
  ${Do}
    StrCpy $5 $R0 1 $4
    ${If} $5 == ";"
    ${OrIf} $5 == ""
      ${If} $3 != $R1
      ${AndIf} $3 != "$R1\"
        ${If} $6 > 0
          StrCpy $R2 "$R2;"
        ${EndIf}
        StrCpy $R2 "$R2$3"
        IntOp $6 $6 + 1
      ${EndIf}
      StrCpy $3 ""
      ${IfThen} $5 == "" ${|} ${ExitDo} ${|}
    ${Else}
      StrCpy $3 "$3$5"
    ${EndIf}
    IntOp $4 $4 + 1
  ${Loop}
  Pop $6
  Pop $5
  Pop $4
  Pop $3
FunctionEnd
!macroend
!insertmacro PATH_WITHOUT_FUNC ""
!insertmacro PATH_WITHOUT_FUNC "un."

; Reads the user's PATH into $R0. Sets the error flag when the value is too
; long for this installer to rewrite without losing part of it.
!macro READ_USER_PATH
  ClearErrors
  ReadRegStr $R0 HKCU "${ENV_KEY}" "Path"
  ClearErrors
  StrLen $R3 $R0
  IntOp $R4 ${NSIS_MAX_STRLEN} - 1
  ${If} $R3 >= $R4
    SetErrors
  ${EndIf}
!macroend

; Asks a running service for mode "off" through its local API, then ends
; it: the tray's window is closed (the service then sets "off" itself and
; removes its runtime file), the logon task's instance is ended, and what
; still runs from the program folder is ended by force once deleting the
; program shows it is in use.
!macro STOP_SERVICE_FUNC PREFIX
Function ${PREFIX}StopService
  ${If} ${FileExists} "${RUNTIME_FILE}"
  ${AndIf} ${FileExists} "$INSTDIR\irvo-desktop.exe"
    DetailPrint "Asking the running service for mode off"
    nsExec::ExecToLog /TIMEOUT=60000 '"$INSTDIR\irvo-desktop.exe" mode off'
    Pop $0
  ${EndIf}
  ; Close every tray window, waiting up to 20 s for each to go.
  StrCpy $1 0
  ${Do}
    FindWindow $0 "${TRAY_CLASS}"
    ${IfThen} $0 = 0 ${|} ${ExitDo} ${|}
    ${IfThen} $1 >= 40 ${|} ${ExitDo} ${|}
    SendMessage $0 ${WM_CLOSE} 0 0 /TIMEOUT=5000
    Sleep 500
    IntOp $1 $1 + 1
  ${Loop}
  nsExec::ExecToStack '"$SYSDIR\schtasks.exe" /End /TN "${TASK}"'
  Pop $0
  Pop $0
FunctionEnd

; Deletes the installed program. A service that was asked to end may still
; be setting mode "off": it gets 15 s. What still runs from the program then
; is ended by force, and deleting is tried for 10 s more. The error flag is
; set if the program stays.
Function ${PREFIX}RemoveProgram
  StrCpy $1 0
  ${Do}
    ClearErrors
    Delete "$INSTDIR\irvo-desktop.exe"
    ${IfNot} ${FileExists} "$INSTDIR\irvo-desktop.exe"
      ClearErrors
      Return
    ${EndIf}
    ${If} $1 = 30
      DetailPrint "irvo-desktop.exe is still running: ending it"
      nsExec::ExecToLog '"$SYSDIR\taskkill.exe" /F /IM irvo-desktop.exe'
      Pop $0
    ${EndIf}
    Sleep 500
    IntOp $1 $1 + 1
  ${LoopUntil} $1 >= 50
  SetErrors
FunctionEnd
!macroend
!insertmacro STOP_SERVICE_FUNC ""
!insertmacro STOP_SERVICE_FUNC "un."

; $R0 = text. Returns in $R1 the text with & < > " written as XML entities.
Function XmlEscape
  Push $2
  Push $3
  StrCpy $R1 ""
  StrCpy $2 0
  ${Do}
    StrCpy $3 $R0 1 $2
    ${IfThen} $3 == "" ${|} ${ExitDo} ${|}
    ${If} $3 == "&"
      StrCpy $3 "&amp;"
    ${ElseIf} $3 == "<"
      StrCpy $3 "&lt;"
    ${ElseIf} $3 == ">"
      StrCpy $3 "&gt;"
    ${ElseIf} $3 == '"'
      StrCpy $3 "&quot;"
    ${EndIf}
    StrCpy $R1 "$R1$3"
    IntOp $2 $2 + 1
  ${Loop}
  Pop $3
  Pop $2
FunctionEnd

!macro XML_ESCAPED TEXT OUT
  StrCpy $R0 `${TEXT}`
  Call XmlEscape
  StrCpy ${OUT} $R1
!macroend

; ---------------------------------------------------------------------------


; Lockdown is the default where users install us: an installed copy starts
; at logon and stays for months, and without lockdown a failed mode, a crash
; or a stopped service leaves the PC's traffic going out in the clear. Its
; cost: nothing but loopback and DHCP passes while no mode protects the PC,
; until the user chooses "off". Unticking it (or /NOLOCKDOWN) runs without.
; It comes first so that the entries below know the choice.
Section "Block all traffic while no mode protects the PC (lockdown)" SecLockdown
  StrCpy $RunArgs '$RunArgs --lockdown on'
SectionEnd

Section "-Program" SecProgram
  SetOutPath "$INSTDIR"
  ; Replacing an installed copy: stop it first so its program can be replaced.
  ${If} ${FileExists} "$INSTDIR\irvo-desktop.exe"
    Call StopService
    Call RemoveProgram
    ${If} ${Errors}
      MessageBox MB_OK|MB_ICONSTOP "$INSTDIR\irvo-desktop.exe is in use and cannot be replaced; the installed program stays as it was." /SD IDOK
      SetErrorLevel 2
      Abort
    ${EndIf}
  ${EndIf}
  File "/oname=irvo-desktop.exe" "${EXE}"

  ; wintun.dll may not be redistributed with the program: take the one the
  ; user put beside this setup program, if any.
  ${If} ${FileExists} "$EXEDIR\wintun.dll"
    CopyFiles /SILENT "$EXEDIR\wintun.dll" "$INSTDIR\wintun.dll"
    DetailPrint "Installed wintun.dll from $EXEDIR"
  ${ElseIfNot} ${FileExists} "$INSTDIR\wintun.dll"
    DetailPrint "wintun.dll not found beside the setup program: IRVO VPN mode needs it in $INSTDIR"
    MessageBox MB_OK|MB_ICONINFORMATION "${WINTUN_NOTE}" /SD IDOK
  ${EndIf}

  WriteUninstaller "$INSTDIR\uninstall.exe"
  WriteRegStr HKLM "${OWN_KEY}" "InstallDir" "$INSTDIR"
  WriteRegStr HKLM "${UNINST_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKLM "${UNINST_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINST_KEY}" "Publisher" "${COMPANY}"
  WriteRegStr HKLM "${UNINST_KEY}" "DisplayIcon" "$INSTDIR\irvo-desktop.exe,0"
  WriteRegStr HKLM "${UNINST_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINST_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINST_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINST_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINST_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKLM "${UNINST_KEY}" "EstimatedSize" $0

  ; The Start-menu entry starts the tray; it asks for elevation, since the
  ; service cannot change the machine's settings without it.
  CreateShortCut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\irvo-desktop.exe" \
    '$RunArgs' "$INSTDIR\irvo-desktop.exe" 0 SW_SHOWMINIMIZED "" "${PRODUCT} tray"
  ; Bit 0x20 of the flags byte at offset 0x15 of a shell link: run as administrator.
  ClearErrors
  FileOpen $0 "$SMPROGRAMS\${PRODUCT}.lnk" a
  ${IfNot} ${Errors}
    FileSeek $0 0x15
    FileReadByte $0 $1
    IntOp $1 $1 | 0x20
    FileSeek $0 0x15
    FileWriteByte $0 $1
    FileClose $0
  ${EndIf}
SectionEnd

Section "Add to the user's PATH" SecPath
  !insertmacro READ_USER_PATH
  ${If} ${Errors}
    DetailPrint "The user's PATH is too long to change safely; add $INSTDIR to it by hand"
    MessageBox MB_OK|MB_ICONEXCLAMATION "Your PATH is too long for the setup program to change safely. Add $INSTDIR to it by hand." /SD IDOK
  ${Else}
    StrCpy $R1 "$INSTDIR"
    Call PathWithout
    ${If} $R2 == $R0
      ${If} $R0 == ""
        StrCpy $R0 "$INSTDIR"
      ${Else}
        StrCpy $R0 "$R0;$INSTDIR"
      ${EndIf}
      WriteRegExpandStr HKCU "${ENV_KEY}" "Path" $R0
      SendMessage ${HWND_BROADCAST} ${WM_SETTINGCHANGE} 0 "STR:Environment" /TIMEOUT=5000
    ${EndIf}
  ${EndIf}
SectionEnd

Section "Start the tray at logon" SecAutostart
  ; A task rather than a Run key: it starts the tray with the highest rights
  ; without a UAC prompt at every logon. It never times out and also starts
  ; on battery power, which the task defaults of schtasks /SC would not do.
  ; Priority 4 is normal priority: the default, 7, runs it below normal, with
  ; low I/O and memory priority too (Task Scheduler schema, "Priority").
  ReadEnvStr $0 USERDOMAIN
  ReadEnvStr $1 USERNAME
  ${If} $0 != ""
    StrCpy $1 "$0\$1"
  ${EndIf}
  !insertmacro XML_ESCAPED "$1" $2
  !insertmacro XML_ESCAPED '"$INSTDIR\irvo-desktop.exe"' $3
  !insertmacro XML_ESCAPED '$RunArgs' $4
  FileOpen $0 "$INSTDIR\autostart-task.xml" w
  FileWriteUTF16LE /BOM $0 '<?xml version="1.0" encoding="UTF-16"?>$\r$\n'
  FileWriteUTF16LE $0 '<Task version="1.2" xmlns="http://schemas.microsoft.com/windows/2004/02/mit/task">$\r$\n'
  FileWriteUTF16LE $0 '  <RegistrationInfo><Author>${COMPANY}</Author><Description>Starts the ${PRODUCT} tray at logon.</Description></RegistrationInfo>$\r$\n'
  FileWriteUTF16LE $0 '  <Triggers><LogonTrigger><Enabled>true</Enabled><UserId>$2</UserId></LogonTrigger></Triggers>$\r$\n'
  FileWriteUTF16LE $0 '  <Principals><Principal id="User"><UserId>$2</UserId><LogonType>InteractiveToken</LogonType><RunLevel>HighestAvailable</RunLevel></Principal></Principals>$\r$\n'
  FileWriteUTF16LE $0 '  <Settings><MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy><DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries><StopIfGoingOnBatteries>false</StopIfGoingOnBatteries><ExecutionTimeLimit>PT0S</ExecutionTimeLimit><Priority>4</Priority><Enabled>true</Enabled><AllowStartOnDemand>true</AllowStartOnDemand></Settings>$\r$\n'
  FileWriteUTF16LE $0 '  <Actions Context="User"><Exec><Command>$3</Command><Arguments>$4</Arguments><WorkingDirectory>$INSTDIR</WorkingDirectory></Exec></Actions>$\r$\n'
  FileWriteUTF16LE $0 '</Task>$\r$\n'
  FileClose $0
  nsExec::ExecToStack '"$SYSDIR\schtasks.exe" /Create /F /TN "${TASK}" /XML "$INSTDIR\autostart-task.xml"'
  Pop $0
  Pop $1
  ${If} $0 != 0
    DetailPrint "The logon task could not be created: $1"
    MessageBox MB_OK|MB_ICONEXCLAMATION "The tray will not start at logon: the scheduled task could not be created.$\r$\n$1" /SD IDOK
  ${EndIf}
SectionEnd

; Besides /S (silent) and /D=folder, three options leave out the optional
; parts in a silent install: /NOLOCKDOWN, /NOPATH and /NOAUTOSTART.
Function .onInit
  SetRegView 64
  SetShellVarContext current
  StrCpy $RunArgs 'run --token-file "${TOKEN_FILE}"'
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/NOLOCKDOWN" $1
  ${IfNot} ${Errors}
    SectionSetFlags ${SecLockdown} 0
  ${EndIf}
  ClearErrors
  ${GetOptions} $0 "/NOPATH" $1
  ${IfNot} ${Errors}
    SectionSetFlags ${SecPath} 0
  ${EndIf}
  ClearErrors
  ${GetOptions} $0 "/NOAUTOSTART" $1
  ${IfNot} ${Errors}
    SectionSetFlags ${SecAutostart} 0
  ${EndIf}
FunctionEnd

; ---------------------------------------------------------------------------

Function un.onInit
  SetRegView 64
  SetShellVarContext current
FunctionEnd

; Deletes one firewall rule by name (every rule of that name). A failed
; delete counts only when the rule is still there afterwards.
!macro DELETE_FIREWALL_RULE NAME
  nsExec::ExecToStack '"$SYSDIR\netsh.exe" advfirewall firewall delete rule "name=${NAME}"'
  Pop $0
  Pop $1
  ${If} $0 != 0
    nsExec::ExecToStack '"$SYSDIR\netsh.exe" advfirewall firewall show rule "name=${NAME}"'
    Pop $0
    Pop $1
    ${If} $0 == 0
    ${OrIf} $0 == "error"
      StrCpy $Leftovers "$Leftovers$\r$\nfirewall rule: ${NAME}"
    ${EndIf}
  ${EndIf}
!macroend

; $R0 = one firewall policy as the lockdown record holds it. Sets $R1 to 1
; when it is an inbound keyword, a comma and an outbound keyword (the only
; texts the program writes there), else 0: nothing else reaches netsh.
; Uses $R6 to $R8 only, so that its caller's registers stay.
Function un.IsFirewallPolicy
  StrCpy $R1 0
  StrCpy $R6 0
  ${Do}
    StrCpy $R7 $R0 1 $R6
    ${IfThen} $R7 == "" ${|} Return ${|}
    ${IfThen} $R7 == "," ${|} ${ExitDo} ${|}
    IntOp $R6 $R6 + 1
  ${Loop}
  StrCpy $R7 $R0 $R6
  IntOp $R6 $R6 + 1
  StrCpy $R8 $R0 "" $R6
  ${If} $R7 S== "blockinbound"
  ${OrIf} $R7 S== "blockinboundalways"
  ${OrIf} $R7 S== "allowinbound"
  ${OrIf} $R7 S== "notconfigured"
    ${If} $R8 S== "allowoutbound"
    ${OrIf} $R8 S== "blockoutbound"
    ${OrIf} $R8 S== "notconfigured"
      StrCpy $R1 1
    ${EndIf}
  ${EndIf}
FunctionEnd

; $7 = 0, 1 or 2. Sets $8 to that profile's netsh keyword (domainprofile,
; privateprofile, publicprofile, the order of the records) and $9 to its
; value among $R2, $R3, $R4.
Function un.ProfileAt
  ${If} $7 = 0
    StrCpy $8 "domainprofile"
    StrCpy $9 $R2
  ${ElseIf} $7 = 1
    StrCpy $8 "privateprofile"
    StrCpy $9 $R3
  ${Else}
    StrCpy $8 "publicprofile"
    StrCpy $9 $R4
  ${EndIf}
FunctionEnd

; $R0 = a lockdown record as the program writes it,
; "domainprofile=V;privateprofile=V;publicprofile=V", where V is a firewall
; policy, or with $RecordKind "state" on or off. Sets $R2, $R3, $R4 to the
; three values, or all three to "" when the record is damaged.
Function un.ParseLockdownRecord
  StrCpy $R5 $R0
  StrCpy $R2 ""
  StrCpy $R3 ""
  StrCpy $R4 ""
  ${ForEach} $7 0 2 + 1
    Call un.ProfileAt
    StrCpy $8 "$8="
    StrLen $9 $8
    StrCpy $5 $R5 $9
    ${If} $5 S!= $8
      Goto damaged
    ${EndIf}
    StrCpy $R5 $R5 "" $9
    StrCpy $2 0
    ${Do}
      StrCpy $3 $R5 1 $2
      ${IfThen} $3 == "" ${|} ${ExitDo} ${|}
      ${IfThen} $3 == ";" ${|} ${ExitDo} ${|}
      IntOp $2 $2 + 1
    ${Loop}
    ; Exactly the first two entries end in a semicolon.
    ${If} $7 < 2
      ${IfThen} $3 != ";" ${|} Goto damaged ${|}
    ${Else}
      ${IfThen} $3 != "" ${|} Goto damaged ${|}
    ${EndIf}
    StrCpy $R0 $R5 $2
    ${If} $RecordKind == "state"
      StrCpy $R1 0
      ${If} $R0 S== "on"
      ${OrIf} $R0 S== "off"
        StrCpy $R1 1
      ${EndIf}
    ${Else}
      Call un.IsFirewallPolicy
    ${EndIf}
    ${IfThen} $R1 != 1 ${|} Goto damaged ${|}
    ${If} $7 = 0
      StrCpy $R2 $R0
    ${ElseIf} $7 = 1
      StrCpy $R3 $R0
    ${Else}
      StrCpy $R4 $R0
    ${EndIf}
    IntOp $2 $2 + 1
    StrCpy $R5 $R5 "" $2
  ${Next}
  Return
  damaged:
  StrCpy $R2 ""
  StrCpy $R3 ""
  StrCpy $R4 ""
FunctionEnd

; A lockdown that no service lifted (none answered, or one left it behind)
; still blocks every profile. Its rules are about to go, so each profile's
; policy goes back first: the recorded one, or Windows' default when the
; record is damaged. Otherwise the PC would stay blocked with no rule that
; lets anything through and no record to undo it. Sets $LockdownStuck to 1
; when a policy could not be put back; the record then stays for another try.
Function un.LiftLeftLockdown
  StrCpy $LockdownStuck 0
  ClearErrors
  ReadRegStr $R0 HKLM "${OWN_KEY}" "LockdownPolicy"
  ${If} ${Errors}
    Return
  ${EndIf}
  DetailPrint "Lifting the lockdown that is still in force"
  StrCpy $RecordKind "policy"
  Call un.ParseLockdownRecord
  ${If} $R2 == ""
    nsExec::ExecToStack '"$SYSDIR\netsh.exe" advfirewall set allprofiles firewallpolicy blockinbound,allowoutbound'
    Pop $0
    Pop $1
    ${If} $0 != 0
      StrCpy $LockdownStuck 1
      StrCpy $Leftovers "$Leftovers$\r$\nfirewall policy: every profile still blocks (the lockdown record is damaged)"
    ${EndIf}
    Return
  ${EndIf}
  ${ForEach} $7 0 2 + 1
    Call un.ProfileAt
    nsExec::ExecToStack '"$SYSDIR\netsh.exe" advfirewall set $8 firewallpolicy $9'
    Pop $0
    Pop $1
    ${If} $0 != 0
      StrCpy $LockdownStuck 1
      StrCpy $Leftovers "$Leftovers$\r$\nfirewall policy: $8 still blocks (recorded: $9)"
    ${EndIf}
  ${Next}
  ; A firewall that lockdown turned on is turned off again, as it was; a
  ; damaged or missing state record leaves every firewall on.
  ClearErrors
  ReadRegStr $R0 HKLM "${OWN_KEY}" "LockdownFirewallState"
  ${If} ${Errors}
    Return
  ${EndIf}
  StrCpy $RecordKind "state"
  Call un.ParseLockdownRecord
  ${ForEach} $7 0 2 + 1
    Call un.ProfileAt
    ${If} $9 == "off"
      nsExec::ExecToStack '"$SYSDIR\netsh.exe" advfirewall set $8 state off'
      Pop $0
      Pop $1
      ${If} $0 != 0
        StrCpy $LockdownStuck 1
        StrCpy $Leftovers "$Leftovers$\r$\nfirewall state: $8 stays on (it was off before lockdown)"
      ${EndIf}
    ${EndIf}
  ${Next}
FunctionEnd

Section "Uninstall"
  StrCpy $Leftovers ""
  Call un.StopService
  Call un.LiftLeftLockdown

  ; The logon task, if there is one.
  nsExec::ExecToStack '"$SYSDIR\schtasks.exe" /Query /TN "${TASK}"'
  Pop $0
  Pop $1
  ${If} $0 == 0
    nsExec::ExecToStack '"$SYSDIR\schtasks.exe" /Delete /F /TN "${TASK}"'
    Pop $0
    Pop $1
    ${If} $0 != 0
      StrCpy $Leftovers "$Leftovers$\r$\nscheduled task: ${TASK}"
    ${EndIf}
  ${EndIf}

  ; Our entry in the user's PATH.
  !insertmacro READ_USER_PATH
  ${If} ${Errors}
    StrCpy $Leftovers "$Leftovers$\r$\nPATH entry: $INSTDIR (the PATH is too long to change safely)"
  ${Else}
    ; The folder as recorded at install, in case this uninstaller was
    ; started through another spelling of its path (a short name).
    StrCpy $R1 "$INSTDIR"
    Call un.PathWithout
    StrCpy $R5 $R0
    StrCpy $R0 $R2
    ReadRegStr $R1 HKLM "${OWN_KEY}" "InstallDir"
    ${If} $R1 != ""
      Call un.PathWithout
    ${EndIf}
    StrCpy $R0 $R5
    ${If} $R2 != $R0
      ${If} $R2 == ""
        DeleteRegValue HKCU "${ENV_KEY}" "Path"
      ${Else}
        WriteRegExpandStr HKCU "${ENV_KEY}" "Path" $R2
      ${EndIf}
      SendMessage ${HWND_BROADCAST} ${WM_SETTINGCHANGE} 0 "STR:Environment" /TIMEOUT=5000
    ${EndIf}
  ${EndIf}

  ; Every firewall rule the program may have added.
  !insertmacro IRVO_FOR_EACH_FIREWALL_RULE DELETE_FIREWALL_RULE

  ; The system proxy, if it still has the shape of Tor mode's, is ours:
  ; http=127.0.0.1:P;https=127.0.0.1:P;socks=host:port (earlier versions
  ; wrote socks=host:port alone). Switch it off.
  ClearErrors
  ReadRegDWORD $0 HKCU "${PROXY_KEY}" "ProxyEnable"
  ReadRegStr $1 HKCU "${PROXY_KEY}" "ProxyServer"
  StrCpy $3 0   ; ours?
  StrCpy $2 $1 6
  ${If} $2 == "socks="
    StrCpy $3 1
  ${EndIf}
  StrCpy $2 $1 15
  ${If} $2 == "http=127.0.0.1:"
    ; ... with a socks entry after the local ones.
    StrCpy $4 15
    ${Do}
      StrCpy $2 $1 7 $4
      ${IfThen} $2 == "" ${|} ${ExitDo} ${|}
      ${If} $2 == ";socks="
        StrCpy $3 1
        ${ExitDo}
      ${EndIf}
      IntOp $4 $4 + 1
    ${Loop}
  ${EndIf}
  ${If} $0 = 1
  ${AndIf} $3 = 1
    WriteRegDWORD HKCU "${PROXY_KEY}" "ProxyEnable" 0
  ${EndIf}

  ; Files, shortcut and the service's own files.
  Call un.RemoveProgram
  ${If} ${Errors}
    StrCpy $Leftovers "$Leftovers$\r$\nfile: $INSTDIR\irvo-desktop.exe (still in use)"
  ${EndIf}
  Delete "$INSTDIR\wintun.dll"
  Delete "$INSTDIR\autostart-task.xml"
  Delete "$INSTDIR\uninstall.exe"
  ; Never a recursive delete: the folder may have been chosen by the user.
  RMDir "$INSTDIR"
  ; An uninstaller started in place (_?=) cannot delete itself; anything
  ; else still in the folder is reported.
  ClearErrors
  FindFirst $0 $1 "$INSTDIR\*"
  ${DoUntil} ${Errors}
    ${If} $1 != "."
    ${AndIf} $1 != ".."
    ${AndIf} $1 != "uninstall.exe"
      StrCpy $Leftovers "$Leftovers$\r$\nfile: $INSTDIR\$1"
    ${EndIf}
    FindNext $0 $1
  ${Loop}
  FindClose $0
  Delete "$SMPROGRAMS\${PRODUCT}.lnk"
  Delete "${RUNTIME_FILE}"
  ; The session token is a secret: it does not outlive the program.
  Delete "${TOKEN_FILE}"
  RMDir "${DATA_DIR}"
  RMDir "$APPDATA\calvestra"

  DeleteRegKey HKLM "${UNINST_KEY}"
  ${If} $LockdownStuck = 1
    ; The lockdown record stays, so that the policies can still be put back.
    DeleteRegValue HKLM "${OWN_KEY}" "InstallDir"
  ${Else}
    DeleteRegKey HKLM "${OWN_KEY}"
  ${EndIf}
  DeleteRegKey /ifempty HKLM "Software\Calvestra"

  ${If} $Leftovers != ""
    DetailPrint "Could not remove:$Leftovers"
    MessageBox MB_OK|MB_ICONEXCLAMATION "${PRODUCT} was uninstalled, but these could not be removed:$Leftovers" /SD IDOK
    SetErrorLevel 2
  ${EndIf}
SectionEnd
