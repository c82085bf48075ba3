#!/usr/bin/env bash
# Installs irvo-desktop-setup.exe silently in a Wine prefix of its own, uses
# the installed program, and uninstalls it silently; then checks that the
# program folder, the registry and the recorded system commands are as they
# were before.
#
#   installer-test.sh SETUP FAKETOOL RULES [TEMPLATE_PREFIX]
#
# SETUP is the installer, FAKETOOL the recording stand-in for Windows tools
# (tests/system/faketool.cpp), RULES the generated list of our firewall rule
# names. Wine has no real Task Scheduler or Windows Firewall, so schtasks,
# netsh and route are the recording fake in this prefix's system folder;
# reg is Wine's own and writes the prefix's real registry. A prefix given as
# TEMPLATE_PREFIX is copied (quicker than making one).
set -euo pipefail

setup=$1
faketool=$2
rules=$3
template=${4:-${IRVO_WINEPREFIX:-}}

work=$(mktemp -d "${TMPDIR:-/tmp}/irvo-installer-test.XXXXXX")
export WINEPREFIX="$work/prefix"
export WINEDEBUG=-all
# Our fakes stand where Wine's own tools are; use the files, not Wine's built-ins.
# winemenubuilder would copy the Start-menu entry into the Linux desktop's
# menus, outside the prefix: it stays off.
export WINEDLLOVERRIDES="schtasks.exe,netsh.exe,route.exe=n;winemenubuilder.exe=d"
# Whatever Wine still writes for the Linux desktop stays in the work folder.
export XDG_DATA_HOME="$work/xdg-data" XDG_CONFIG_HOME="$work/xdg-config"
# The service never needs the real control plane here.
export IRVO_CONTROL_URL="http://127.0.0.1:9"
service_pid=
cleanup() {
  if [ -n "$service_pid" ] && kill -0 "$service_pid" 2>/dev/null; then kill "$service_pid" 2>/dev/null || true; fi
  wineserver -k >/dev/null 2>&1 || true
  if [ -n "${IRVO_KEEP_INSTALLER_TEST:-}" ]; then echo "kept $work" >&2; else rm -rf "$work"; fi
}
trap cleanup EXIT
trap 'echo "FAIL: line $LINENO: $BASH_COMMAND exited with $?" >&2' ERR

fail() { echo "FAIL: $*" >&2; exit 1; }
step() { echo "== $(date +%T) $*"; }
# Runs a Windows program in the prefix; its exit code is returned.
w() { wine "$@" </dev/null; }
# Waits until every process of the prefix has ended and the registry is on disk.
settle() { wineserver -w; }

# --- the prefix -------------------------------------------------------------
if [ -n "$template" ] && [ -f "$template/system.reg" ]; then
  # The large, unchanging Windows folder is hard-linked (a file that the
  # test replaces is removed first); everything else is copied.
  mkdir -p "$WINEPREFIX/drive_c"
  for entry in "$template"/* "$template"/.update-timestamp "$template"/drive_c/*; do
    case "$entry" in
      "$template/drive_c") ;;
      "$template/drive_c/windows") cp -al "$entry" "$WINEPREFIX/drive_c/" 2>/dev/null || cp -a "$entry" "$WINEPREFIX/drive_c/" ;;
      "$template/drive_c/"*) cp -a "$entry" "$WINEPREFIX/drive_c/" ;;
      *) [ -e "$entry" ] && cp -a "$entry" "$WINEPREFIX/" ;;
    esac
  done
else
  wine wineboot -i >/dev/null 2>&1 </dev/null || true
  settle
fi
c="$WINEPREFIX/drive_c"
sys32="$c/windows/system32"
for tool in schtasks netsh route; do rm -f "$sys32/$tool.exe"; cp "$faketool" "$sys32/$tool.exe"; done
log="$sys32/log"
user=$(id -un)
appdata="$c/users/$user/AppData/Roaming"
progdir="$c/Program Files/IRVO Desktop"
startmenu="$appdata/Microsoft/Windows/Start Menu/Programs"
winprog='C:\Program Files\IRVO Desktop'
[ -d "$appdata" ] || fail "no roaming application data folder for $user in the prefix"

# A machine's usual proxy setting: off.
w reg add 'HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings' /v ProxyEnable /t REG_DWORD /d 0 /f >/dev/null

# The registry as text, without the times Wine stamps on keys. Of the
# machine's hive it takes what an installer can touch: the software keys,
# the system environment and the firewall's records; the rest is device and
# display state that Wine rewrites at every start (and differently once a
# window has been opened); it also leaves out the one machine value an NSIS
# uninstaller adds by design, the request to delete its own temporary copy at
# the next restart (Session Manager's PendingFileRenameOperations). The
# user's hives are taken whole, less the shell's caches, window metrics and
# the console defaults that Wine's console host writes the first time any
# console opens in a prefix (a fresh prefix has none until then).
snapshot() {
  settle
  local f
  for f in system.reg user.reg userdef.reg; do
    echo "### $f"
    python3 - "$WINEPREFIX/$f" "$f" <<'PY'
import re, sys
if sys.argv[2] == 'system.reg':
    wanted = re.compile(r'^\[(Software\\\\|System\\\\CurrentControlSet\\\\(Services\\\\SharedAccess|'
                        r'Control\\\\Session Manager\\\\Environment))')
    skip = re.compile(r'^\[Software\\\\(Wine\\\\(Fonts|X11 Driver)|Microsoft\\\\Windows NT\\\\CurrentVersion\\\\Fonts)')
else:
    wanted = re.compile(r'^\[')
    skip = re.compile(r'^\[(Console(\]|\\\\)|Control Panel\\\\Desktop\\\\WindowMetrics|Software\\\\Wine\\\\(Fonts|X11 Driver)|'
                      r'Software\\\\Microsoft\\\\Windows\\\\CurrentVersion\\\\Explorer\\\\(Shell Folders|FileExts)|'
                      r'Software\\\\Microsoft\\\\Windows\\\\ShellNoRoam)')
keep = False
for line in open(sys.argv[1], encoding='utf-8', errors='replace'):
    if line.startswith('#time=') or line.startswith(';; All keys relative'):
        continue
    if line.startswith('['):
        keep = bool(wanted.match(line)) and not skip.match(line)
        line = re.sub(r'\] \d+$', ']', line.rstrip('\n')) + '\n'
    if keep:
        sys.stdout.write(line)
PY
  done
}
# The prefix's files outside the user's temporary folder and our fakes' records.
files() {
  (cd "$c" && find . -path ./users/"$user"/AppData/Local/Temp -prune -o -path ./users/"$user"/Temp -prune \
       -o -path ./windows/temp -prune -o -print \
     | grep -v -e '^./windows/system32/log$' -e '^./windows/system32/callers$' -e '^./windows/system32/fail$' | LC_ALL=C sort)
}
# The recorded commands of one program, one per line, arguments joined by blanks.
recorded() {
  [ -f "$log" ] || return 0
  python3 - "$log" "$1" <<'PY'
import sys
data = open(sys.argv[1], 'rb').read().decode('utf-8')
for rec in data.split('\x1e\n'):
    parts = rec.split('\n')
    if parts and parts[0] == sys.argv[2]:
        print(' '.join(p for p in parts[1:] if p != ''))
PY
}
# The command lines (program and arguments) that processes of one image
# name started, in order, or that any other process started.
called_by() { [ -f "$sys32/callers" ] || return 0; awk -F '\t' -v who="$1" '$1 == who { print $2 }' "$sys32/callers"; }
called_by_other_than() {
  [ -f "$sys32/callers" ] || return 0
  awk -F '\t' -v who="$1" '$1 != who { print $2 }' "$sys32/callers"
}
# Reads a UTF-16 file (the task definition, a shell link's strings) as text.
utf16() { python3 -c 'import sys; print(open(sys.argv[1],"rb").read().decode("utf-16-le", "replace"))' "$1"; }

before_reg=$(snapshot)
before_files=$(files)
rm -f "$log" "$sys32/callers"

# --- install ----------------------------------------------------------------
step "silent install, with a wintun.dll beside the setup program"
mkdir -p "$work/download"
cp "$setup" "$work/download/irvo-desktop-setup.exe"
printf 'stand-in for the Wintun library\n' >"$work/download/wintun.dll"
w "$work/download/irvo-desktop-setup.exe" /S || fail "setup exited with $?"
for f in irvo-desktop.exe uninstall.exe wintun.dll autostart-task.xml; do
  [ -f "$progdir/$f" ] || fail "$f is not in the program folder"
done
cmp -s "$work/download/wintun.dll" "$progdir/wintun.dll" || fail "wintun.dll was not copied as it was"

path=$(w reg query 'HKCU\Environment' /v Path | tr -d '\r' | sed -n 's/.*REG_EXPAND_SZ *//p')
case ";$path;" in *";$winprog;"*) ;; *) fail "the user's PATH lacks the program folder: $path" ;; esac

[ -f "$startmenu/IRVO Desktop.lnk" ] || fail "no Start-menu entry"
# A shell link keeps its strings as UTF-16, at even or odd offsets.
lnk=$(python3 -c 'import sys; d=open(sys.argv[1],"rb").read(); print("\n".join(x.decode("utf-16-le","replace").replace("\0","\n") for x in (d[:len(d)//2*2], d[1:][:(len(d)-1)//2*2])))' "$startmenu/IRVO Desktop.lnk")
grep -q 'run --token-file "C:\\users\\'"$user"'\\AppData\\Roaming\\calvestra\\irvo-desktop\\session" --lockdown on' <<<"$lnk" \
  || fail "the Start-menu entry does not start the tray with the token file and lockdown"

step "the logon task"
want_create="/Create /F /TN IRVO Desktop /XML $winprog\\autostart-task.xml"
[ "$(recorded schtasks)" = "$want_create" ] || fail "schtasks calls at install: $(recorded schtasks)"
task=$(utf16 "$progdir/autostart-task.xml")
for want in '<LogonTrigger><Enabled>true</Enabled><UserId>' '<RunLevel>HighestAvailable</RunLevel>' \
    '<LogonType>InteractiveToken</LogonType>' '<ExecutionTimeLimit>PT0S</ExecutionTimeLimit>' \
    '<Priority>4</Priority>' \
    '<DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>' \
    "<Command>&quot;$winprog\\irvo-desktop.exe&quot;</Command>" \
    "<Arguments>run --token-file &quot;C:\\users\\$user\\AppData\\Roaming\\calvestra\\irvo-desktop\\session&quot; --lockdown on</Arguments>"; do
  grep -qF -- "$want" <<<"$task" || fail "the task definition lacks $want"
done
python3 -c 'import sys, xml.dom.minidom; xml.dom.minidom.parseString(sys.argv[1].lstrip("\ufeff").replace("encoding=\"UTF-16\"", ""))' "$task" \
  || fail "the task definition is not well-formed XML"

# --- the installed program ----------------------------------------------------
# A process started afterwards gets the user's PATH from the registry, as
# a console opened after the install does.
step "the installed program, found through the user's PATH in a fresh console"
usage=$(w cmd /c 'irvo-desktop help' 2>&1 >/dev/null | head -n 1 | tr -d '\r') || true
[ "$usage" = "Calvestra Corporation® IRVO Desktop" ] || fail "irvo-desktop help from PATH printed: $usage"

step "the tray service started as the Start-menu entry starts it"
rm -f "$log" "$sys32/callers"
token="$appdata/calvestra/irvo-desktop/session"
mkdir -p "$(dirname "$token")"
printf 'test-session-token\n' >"$token"
wine "$winprog\\irvo-desktop.exe" run --token-file 'C:\users\'"$user"'\AppData\Roaming\calvestra\irvo-desktop\session' \
  --lockdown on </dev/null >"$work/service.out" 2>"$work/service.err" &
service_pid=$!
runtime="$appdata/calvestra/irvo-desktop/local.json"
for _ in $(seq 1 120); do
  [ -f "$runtime" ] && grep -q 'listening on' "$work/service.err" && break
  kill -0 "$service_pid" 2>/dev/null || fail "the service ended early: $(cat "$work/service.err")"
  sleep 0.5
done
[ -f "$runtime" ] || fail "the service wrote no runtime file: $(cat "$work/service.err")"
status=$(w cmd /c 'irvo-desktop status' 2>&1 | tr -d '\r') || fail "irvo-desktop status: $status"
grep -q '"mode":"off"' <<<"$status" || fail "irvo-desktop status printed: $status"

# --- uninstall ----------------------------------------------------------------
step "silent uninstall while the service runs"
rm -f "$log" "$sys32/callers"
w "$winprog\\uninstall.exe" /S || fail "uninstall exited with $?"
settle   # the uninstaller runs on from a copy in the temporary folder
for _ in $(seq 1 60); do kill -0 "$service_pid" 2>/dev/null || break; sleep 0.5; done
kill -0 "$service_pid" 2>/dev/null && fail "the service still runs after the uninstall"
set +e; wait "$service_pid"; service_rc=$?; set -e
service_pid=
[ "$service_rc" -eq 0 ] || fail "the service did not end in order (exit $service_rc): $(cat "$work/service.err")"
# Its way out set mode "off", whose clearing commands the fakes recorded.
# The service may still be clearing while the uninstaller deletes the
# rules, and both delete some of the same names, so each side is read from
# the calls that its own process made.
split_delete='netsh interface ipv4 delete route prefix=0.0.0.0/1 interface=IRVO store=active'
grep -qxF "$split_delete" <<<"$(called_by irvo-desktop.exe)" ||
  fail "the service did not set mode off: $(called_by irvo-desktop.exe)"

want_tasks=$'/End /TN IRVO Desktop\n/Query /TN IRVO Desktop\n/Delete /F /TN IRVO Desktop'
[ "$(recorded schtasks)" = "$want_tasks" ] || fail "schtasks calls at uninstall: $(recorded schtasks)"
want_rules=$(sed -n 's/^ *!insertmacro ${MACRO} "\(.*\)"$/advfirewall firewall delete rule name=\1/p' "$rules")
[ "$(wc -l <<<"$want_rules")" -ge 20 ] || fail "the rule list $rules names too few rules"
uninstaller_netsh=$(called_by_other_than irvo-desktop.exe | sed -n 's/^netsh //p')
[ "$uninstaller_netsh" = "$want_rules" ] || fail "the uninstaller's netsh calls:
$uninstaller_netsh"

[ ! -e "$progdir" ] || fail "the program folder is left: $(ls -A "$progdir")"
[ ! -e "$startmenu/IRVO Desktop.lnk" ] || fail "the Start-menu entry is left"
[ ! -e "$appdata/calvestra" ] || fail "the service's folder is left: $(find "$appdata/calvestra")"
diff <(echo "$before_files") <(files) || fail "the prefix's files differ from before the install"
diff <(echo "$before_reg") <(snapshot) || fail "the registry differs from before the install"

# --- what the uninstaller cannot undo, and the proxy ----------------------------
# Installed without the optional parts, then uninstalled in place (so that
# its exit code is seen; through a batch file, since the uninstaller wants
# its _?= option unquoted) twice: first with another program's proxy on and
# one firewall rule that cannot be deleted, then again, which finishes the
# job and finds our SOCKS proxy on.
step "install without the optional parts"
rm -f "$log" "$sys32/callers"
w "$setup" /S /NOPATH /NOAUTOSTART /NOLOCKDOWN || fail "setup exited with $?"
[ ! -e "$progdir/autostart-task.xml" ] || fail "/NOAUTOSTART still wrote the task"
lnk=$(python3 -c 'import sys; d=open(sys.argv[1],"rb").read(); print("\n".join(x.decode("utf-16-le","replace").replace("\0","\n") for x in (d[:len(d)//2*2], d[1:][:(len(d)-1)//2*2])))' "$startmenu/IRVO Desktop.lnk")
grep -q 'run --token-file "C:\\users\\'"$user"'\\AppData\\Roaming\\calvestra\\irvo-desktop\\session"' <<<"$lnk" \
  || fail "/NOLOCKDOWN: the Start-menu entry does not start the tray with the token file"
! grep -q -- '--lockdown' <<<"$lnk" || fail "/NOLOCKDOWN: the Start-menu entry still asks for lockdown"
[ -z "$(recorded schtasks)" ] || fail "/NOAUTOSTART still called schtasks: $(recorded schtasks)"
path=$(w reg query 'HKCU\Environment' /v Path 2>/dev/null | tr -d '\r' | sed -n 's/.*REG_EXPAND_SZ *//p') || true
[ -z "$path" ] || fail "/NOPATH still set the user's PATH: $path"
printf '@"%s\\uninstall.exe" /S _?=%s\r\n@exit /b %%ERRORLEVEL%%\r\n' "$winprog" "$winprog" >"$c/uninstall-in-place.bat"
proxy_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings'
last_rule=$(tail -n 1 <<<"$want_rules")
while IFS='|' read -r name server stuck want_enable want_rc; do
  step "uninstall in place: $name"
  rm -f "$log" "$sys32/callers" "$sys32/fail"
  w reg add "$proxy_key" /v ProxyEnable /t REG_DWORD /d 1 /f >/dev/null
  w reg add "$proxy_key" /v ProxyServer /d "$server" /f >/dev/null
  if [ "$stuck" = yes ]; then
    printf 'netsh %s\tAccess is denied.\n' "$last_rule" >"$sys32/fail"
  fi
  rc=0; w cmd /c 'C:\uninstall-in-place.bat' || rc=$?
  [ "$rc" -eq "$want_rc" ] || fail "$name: uninstall exited with $rc, want $want_rc"
  enable=$(w reg query "$proxy_key" /v ProxyEnable | tr -d '\r' | sed -n 's/.*REG_DWORD *//p')
  [ "$enable" = "$want_enable" ] || fail "$name: ProxyEnable is $enable, want $want_enable"
  netsh_calls=$(recorded netsh)
  if [ "$stuck" = yes ]; then
    grep -qx "advfirewall firewall show rule name=${last_rule#advfirewall firewall delete rule name=}" <<<"$netsh_calls" \
      || fail "$name: a rule whose delete failed was not looked up"
  fi
done <<'EOF'
another program's proxy stays on, a rule that cannot be deleted is reported|proxy.example:8080|yes|0x1|2
run again it finishes, and switches our SOCKS proxy off|socks=127.0.0.1:9050|no|0x0|0
another program's local proxy stays on|http=127.0.0.1:8888;https=127.0.0.1:8888|no|0x1|0
Tor mode's proxy value is ours and is switched off|http=127.0.0.1:50123;https=127.0.0.1:50123;socks=127.0.0.1:9050|no|0x0|0
EOF
[ "$(ls -A "$progdir")" = "uninstall.exe" ] || fail "left in the program folder: $(ls -A "$progdir")"

# --- a lockdown that no service lifted ------------------------------------------
# The record of the replaced policies is there and no service runs: the
# uninstaller puts the policies back before it deletes the rules, and keeps
# the record when it cannot; a firewall that lockdown turned on goes off
# again. Cases: name|policy record|state record (none if empty)|the netsh
# call that fails|the policy and state calls wanted (";" between them)|exit
# code.
lock_key='HKLM\SOFTWARE\Calvestra\IRVO Desktop'
recorded_policy='domainprofile=blockinbound,allowoutbound;privateprofile=allowinbound,allowoutbound;publicprofile=blockinboundalways,notconfigured'
set_each="advfirewall set domainprofile firewallpolicy blockinbound,allowoutbound;advfirewall set privateprofile firewallpolicy allowinbound,allowoutbound;advfirewall set publicprofile firewallpolicy blockinboundalways,notconfigured"
set_default='advfirewall set allprofiles firewallpolicy blockinbound,allowoutbound'
while IFS='|' read -r name record states stuck want_sets want_rc; do
  step "uninstall with a lockdown in force and no service: $name"
  w "$setup" /S /NOPATH /NOAUTOSTART || fail "$name: setup exited with $?"
  rm -f "$log" "$sys32/callers" "$sys32/fail"
  w reg add "$lock_key" /v LockdownPolicy /d "$record" /f >/dev/null
  if [ -n "$states" ]; then w reg add "$lock_key" /v LockdownFirewallState /d "$states" /f >/dev/null; fi
  if [ -n "$stuck" ]; then printf 'netsh %s\tAccess is denied.\n' "$stuck" >"$sys32/fail"; fi
  rc=0; w cmd /c 'C:\uninstall-in-place.bat' || rc=$?
  [ "$rc" -eq "$want_rc" ] || fail "$name: uninstall exited with $rc, want $want_rc"
  netsh_calls=$(recorded netsh)
  [ "$(grep -E ' (firewallpolicy|state) ' <<<"$netsh_calls")" = "${want_sets//;/$'\n'}" ] ||
    fail "$name: the policy and state calls were: $(grep -E ' (firewallpolicy|state) ' <<<"$netsh_calls")"
  last_set=$(grep -En ' (firewallpolicy|state) ' <<<"$netsh_calls" | tail -n 1 | cut -d: -f1)
  first_delete=$(grep -n 'firewall delete rule ' <<<"$netsh_calls" | head -n 1 | cut -d: -f1)
  [ -n "$first_delete" ] && [ "$last_set" -lt "$first_delete" ] || fail "$name: the rules went before the policies"
  left=0; w reg query "$lock_key" /v LockdownPolicy >/dev/null 2>&1 || left=$?
  if [ -n "$stuck" ]; then
    [ "$left" -eq 0 ] || fail "$name: the record went although a policy could not be put back"
  else
    [ "$left" -ne 0 ] || fail "$name: the record is still there"
  fi
done <<CASES
the recorded policies go back before the rules go|$recorded_policy|||$set_each|0
and a firewall that was off is off again|$recorded_policy|domainprofile=on;privateprofile=off;publicprofile=on||$set_each;advfirewall set privateprofile state off|0
a damaged state record leaves every firewall on|$recorded_policy|domainprofile=off;privateprofile=off||$set_each|0
a damaged record gives every profile Windows' default|domainprofile=blockinbound,allowoutbound;privateprofile=bogus|||$set_default|0
a record with more than a policy in it never reaches netsh|${recorded_policy/%notconfigured/notconfigured rule name=all}|||$set_default|0
a policy that cannot be put back is reported and the record stays|$recorded_policy||advfirewall set publicprofile firewallpolicy blockinboundalways,notconfigured|$set_each|2
CASES

step "pass"
