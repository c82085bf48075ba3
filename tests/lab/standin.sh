#!/bin/bash
# Stand-in for the Windows tools `route`, `netsh` and `reg`, installed under
# those three names first on the daemon's PATH inside the lab's "pc"
# namespace. Each known command shape is carried out with its Linux
# equivalent: routes with ip, the interface address with ip, the interface
# DNS servers and the per-user proxy values as files, firewall rules as
# nftables rules named by their comment. Every other shape is refused with a
# message and exit status 1, so a changed command never passes unnoticed.
#
# Every call is appended to $IRVO_LAB_STATE/commands.log (one line: the
# time, the program and its arguments, separated by tabs); refused calls also go to
# refused.log with their message. firewall.handles there maps the nftables
# handle of each rule to its name.
#
# To teach it a new command, add one `shape` line to the table at the end:
# the program, the function that carries it out, then the argument pattern.
# A literal argument must match exactly; "<name>" captures a whole argument
# into V[name], "prefix=<name>" what follows the prefix.
#
# It is bash on purpose: the daemon runs it some fifty times per mode
# change, and an interpreter that starts slower makes the lab crawl.
set -u

program=${0##*/}
program=${program%.exe}
ARGS=("$@")
state=${IRVO_LAB_STATE:-}
readonly KEY='HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings'
readonly TABLE=irvo_lab

refuse() {
  printf '%s\n' "$1"
  if [ -n "$state" ]; then
    { printf '%s' "$program"; printf '\t%s' "${ARGS[@]}" "$1"; printf '\n'; } >>"$state/refused.log"
  fi
  exit 1
}

# Sets IPV4 to the 32-bit value of a strict dotted-decimal IPv4 address,
# or fails. (No subshells here: the daemon waits for every call.)
ipv4_value() {
  local IFS=. parts p
  IPV4=0
  [[ $1 =~ ^[0-9]{1,3}(\.[0-9]{1,3}){3}$ ]] || return 1
  read -r -a parts <<<"$1"
  for p in "${parts[@]}"; do
    [[ $p == 0 || $p != 0* ]] && [ "$p" -le 255 ] || return 1
    IPV4=$(((IPV4 << 8) | p))
  done
}

# Sets PREFIX to DEST/len for a destination and a contiguous mask, or refuses.
prefix_of() {
  local d m len=0 bit
  ipv4_value "$1" || refuse "Bad destination address $1"
  d=$IPV4
  ipv4_value "$2" || refuse "Bad mask $2"
  m=$IPV4
  for ((bit = 31; bit >= 0; bit--)); do
    if (((m >> bit) & 1)); then len=$((len + 1)); else break; fi
  done
  (((m & ((1 << (32 - len)) - 1)) == 0)) || refuse "Bad mask $2"
  (((d & ~m & 0xffffffff) == 0)) || refuse "The route addition failed: The parameter is incorrect."
  PREFIX="$1/$len"
}

link_exists() { [ -e "/sys/class/net/$1" ]; }

# ---- route ----------------------------------------------------------------

# A Windows-format IPv4 table made from the live routing table, so gateway
# discovery runs against the real state.
route_print() {
  local addrs
  addrs=$(ip -4 -o addr show | awk '{split($4, a, "/"); if (!($2 in seen)) { seen[$2] = 1; print $2, a[1] } }')
  printf '%s\n' "===========================================================================" "Interface List"
  awk '{ printf "%3d...00 00 00 00 00 %02x ......%s\n", NR, NR, $1 }' <<<"$addrs"
  printf '%s\n' "===========================================================================" "" \
    "IPv4 Route Table" "===========================================================================" \
    "Active Routes:" "Network Destination        Netmask          Gateway       Interface  Metric"
  ip -4 route show table main | awk -v addrs="$addrs" '
    BEGIN { n = split(addrs, l, "\n"); for (i = 1; i <= n; i++) { split(l[i], f, " "); src[f[1]] = f[2] } }
    function mask(len,   m, i, out, b) {
      out = ""
      for (i = 0; i < 4; i++) { b = (len >= 8) ? 8 : (len > 0 ? len : 0); len -= b
        m = 256 - 2 ^ (8 - b); out = out (i ? "." : "") (b ? m : 0) }
      return out }
    {
      dst = $1; gw = "On-link"; dev = ""; metric = 0; pfx = ""
      for (i = 2; i <= NF; i++) {
        if ($i == "via") gw = $(i + 1)
        if ($i == "dev") dev = $(i + 1)
        if ($i == "metric") metric = $(i + 1)
        if ($i == "src") pfx = $(i + 1)
      }
      if (dst == "default") dst = "0.0.0.0/0"
      if (dst !~ /\//) dst = dst "/32"
      split(dst, d, "/")
      iface = pfx != "" ? pfx : (dev in src ? src[dev] : "On-link")
      printf "%17s %16s %16s %15s %6d\n", d[1], mask(d[2]), gw, iface, metric + 25
    }'
  printf '%s\n' "===========================================================================" \
    "Persistent Routes:" "  None"
}

route_add() {
  prefix_of "${V[dest]}" "${V[mask]}"
  ipv4_value "${V[gateway]}" || refuse "Bad gateway address ${V[gateway]}"
  local cmd=(ip route add "$PREFIX" via "${V[gateway]}") out
  # Windows gives the route the interface whose subnet holds the next hop;
  # failing that, the IRVO adapter, which like every layer-3 tunnel adapter
  # takes any next hop as on-link.
  if ip -4 route get "${V[gateway]}" 2>/dev/null | grep -q ' via '; then
    link_exists IRVO || refuse "The route addition failed: Either the interface index is wrong or the gateway does not lie on the same network as the interface. Check the IP Address Table for the machine."
    cmd+=(dev IRVO onlink)
  fi
  if [ -n "${V[metric]:-}" ]; then
    [[ ${V[metric]} =~ ^[0-9]+$ ]] || refuse "Bad metric ${V[metric]}"
    cmd+=(metric "${V[metric]}")
  fi
  if ! out=$("${cmd[@]}" 2>&1); then
    [[ $out == *"File exists"* ]] && refuse "The route addition failed: The object already exists."
    refuse "The route addition failed: $out"
  fi
  echo " OK!"
}

# Windows deletes every route to the destination with that mask.
route_delete() {
  prefix_of "${V[dest]}" "${V[mask]:-255.255.255.255}"
  local n=0
  while [ $n -lt 64 ] && ip route del "$PREFIX" 2>/dev/null; do n=$((n + 1)); done
  [ $n -gt 0 ] || refuse "The route deletion failed: Element not found."
  echo " OK!"
}

# ---- netsh ----------------------------------------------------------------

interface_address() {
  link_exists "${V[name]}" || refuse "The filename, directory name, or volume label syntax is incorrect."
  ipv4_value "${V[addr]}" || refuse "Invalid address parameter (${V[addr]})."
  local len
  prefix_of 0.0.0.0 "${V[mask]}"
  len=${PREFIX#*/}
  ip -4 addr flush dev "${V[name]}" && ip addr add "${V[addr]}/$len" dev "${V[name]}" &&
    ip link set dev "${V[name]}" up || refuse "The parameter is incorrect."
}

interface_dns() {
  link_exists "${V[name]}" || refuse "The filename, directory name, or volume label syntax is incorrect."
  ipv4_value "${V[addr]}" || refuse "Invalid address parameter (${V[addr]})."
  mkdir -p "$state/dns" && printf '%s\n' "${V[addr]}" >"$state/dns/${V[name]}"
}

firewall_add_block() {
  local proto
  case "${V[protocol]}" in
    UDP | udp) proto=udp ;;
    TCP | tcp) proto=tcp ;;
    *) refuse "The protocol ${V[protocol]} is not known to the lab stand-in." ;;
  esac
  ipv4_value "${V[remoteip]}" || refuse "The remoteip value is invalid."
  [[ ${V[remoteport]} =~ ^[1-9][0-9]{0,4}$ ]] && [ "${V[remoteport]}" -le 65535 ] ||
    refuse "The remoteport value is invalid."
  [[ ${V[name]} != *'"'* && ${#V[name]} -le 120 ]] || refuse "The rule name is invalid."
  # The handle that nft gives the rule is kept beside its name, so a
  # delete by name needs no listing: every nft start costs a cache load.
  local out handle
  out=$(nft --echo --handle -f - <<EOF
add table inet $TABLE
add chain inet $TABLE out { type filter hook output priority 0 ; policy accept ; }
add rule inet $TABLE out ip daddr ${V[remoteip]} $proto dport ${V[remoteport]} counter drop comment "${V[name]}"
EOF
) || refuse "The rule could not be added."
  [[ $out =~ add\ rule[^$'\n']*#\ handle\ ([0-9]+) ]] || refuse "The rule was added without a handle."
  handle=${BASH_REMATCH[1]}
  printf '%s\t%s\n' "$handle" "${V[name]}" >>"$state/firewall.handles"
  echo "Ok."
}

# Deletes every rule of that name, as Windows does.
firewall_delete() {
  local h name handles=() keep=()
  if [ -f "$state/firewall.handles" ]; then
    while IFS=$'\t' read -r h name; do
      if [ "$name" = "${V[name]}" ]; then handles+=("$h"); else keep+=("$h"$'\t'"$name"); fi
    done <"$state/firewall.handles"
  fi
  [ ${#handles[@]} -gt 0 ] || refuse "No rules match the specified criteria."
  for h in "${handles[@]}"; do nft delete rule inet "$TABLE" out handle "$h" || refuse "The rule could not be deleted."; done
  if [ ${#keep[@]} -gt 0 ]; then printf '%s\n' "${keep[@]}"; fi >"$state/firewall.handles"
  printf '\nDeleted %d rule(s).\nOk.\n' "${#handles[@]}"
}

# ---- reg ------------------------------------------------------------------

reg_value() {
  mkdir -p "$state/proxy" && printf '%s\n' "$2" >"$state/proxy/$1"
  echo "The operation completed successfully."
}
reg_proxy_enable() {
  [[ ${V[data]} == 0 || ${V[data]} == 1 ]] || refuse "ERROR: Invalid syntax."
  reg_value ProxyEnable "${V[data]}"
}
reg_proxy_server() { reg_value ProxyServer "${V[data]}"; }

# ---- the table of shapes ----------------------------------------------------

declare -A V
shape() {
  local prog=$1 handler=$2 p a head name i=0
  shift 2
  [ "$prog" = "$program" ] && [ $# -eq ${#ARGS[@]} ] || return 0
  V=()
  for p in "$@"; do
    a=${ARGS[i]}
    i=$((i + 1))
    if [[ $p == *"<"*">" ]]; then
      head=${p%%<*}
      name=${p#*<}
      name=${name%>}
      [[ $a == "$head"* && ${#a} -gt ${#head} ]] || return 0
      V[$name]=${a#"$head"}
    else
      [ "$p" = "$a" ] || return 0
    fi
  done
  "$handler"
  exit 0
}

[ -n "$state" ] || refuse "IRVO_LAB_STATE is not set"
{ printf '%s\t%s' "$EPOCHREALTIME" "$program"; printf '\t%s' "${ARGS[@]}"; printf '\n'; } >>"$state/commands.log"

shape route route_print print -4
shape route route_add add '<dest>' mask '<mask>' '<gateway>'
shape route route_add add '<dest>' mask '<mask>' '<gateway>' metric '<metric>'
shape route route_delete delete '<dest>'
shape route route_delete delete '<dest>' mask '<mask>'
shape netsh interface_address interface ipv4 set address 'name=<name>' source=static 'addr=<addr>' 'mask=<mask>'
shape netsh interface_dns interface ipv4 set dnsservers 'name=<name>' source=static 'addr=<addr>' validate=no
shape netsh firewall_add_block advfirewall firewall add rule 'name=<name>' dir=out action=block \
  'protocol=<protocol>' 'remoteip=<remoteip>' 'remoteport=<remoteport>'
shape netsh firewall_delete advfirewall firewall delete rule 'name=<name>'
shape reg reg_proxy_enable add "$KEY" /v ProxyEnable /t REG_DWORD /d '<data>' /f
shape reg reg_proxy_server add "$KEY" /v ProxyServer /d '<data>' /f

refuse "lab stand-in: unknown command shape: $program ${ARGS[*]}"
