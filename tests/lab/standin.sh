#!/bin/bash
# Stand-in for the Windows tools `route`, `netsh` and `reg`, installed under
# those three names first on the daemon's PATH inside the lab's "pc"
# namespace. Each known command shape is carried out with its Linux
# equivalent: routes with ip, the interface address with ip, the interface
# DNS servers, the per-user proxy values and the lockdown record as files,
# firewall rules as nftables rules named by their comment, the firewall's
# default policies as the policies of nftables chains. Every other shape is
# refused with a message and exit status 1, so a changed command never
# passes unnoticed.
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
readonly HKLM_KEY='HKLM\SOFTWARE\Calvestra\IRVO Desktop'
readonly POLICY_KEY='HKLM\SOFTWARE\Policies\Microsoft\WindowsFirewall'
# The default policies and the rules that act under them (lockdown_chains).
readonly FW_TABLE=irvo_lab_policy
# The user id of a program that one of Windows' own enabled outbound allow
# rules names (a service of the system, a packaged app): it leaves to any
# address under a block-outbound policy, as Windows lets it.
readonly SYSTEM_UID=${IRVO_LAB_SYSTEM_UID:-64999}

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
  local dev _ n
  while read -r dev _; do
    read -r n <"/sys/class/net/$dev/ifindex" 2>/dev/null || continue
    printf '%3d...00 00 00 00 00 %02x ......%s\n' "$n" "$n" "$dev"
  done <<<"$addrs"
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
      line = sprintf("%17s %16s %16s %15s %6d", d[1], mask(d[2]), gw, iface, metric + 25)
      # The order of the rows is not documented: the default routes come
      # first, the one Windows would not use (the higher metric) on top.
      if (d[2] == 0) { nd++; dl[nd] = line; dm[nd] = metric } else { no++; ol[no] = line }
    }
    END {
      for (i = 1; i <= nd; i++) for (j = i + 1; j <= nd; j++) if (dm[j] > dm[i]) {
        t = dl[i]; dl[i] = dl[j]; dl[j] = t; t = dm[i]; dm[i] = dm[j]; dm[j] = t }
      for (i = 1; i <= nd; i++) print dl[i]
      for (i = 1; i <= no; i++) print ol[i]
    }'
  printf '%s\n' "===========================================================================" \
    "Persistent Routes:" "  None"
}

# Sets IFACE to the interface that holds $1 on one of its subnets, or
# fails (a /32 address is no subnet). route.exe without IF takes the interface from
# the gateway this way; nothing else is tried, whatever the adapter's name
# or kind (WINDOWS.md, "route add"). Of several adapters on the gateway's
# subnet it takes the first listed, which need not be the one the default
# route uses. With $2, only that interface is looked at (IF given).
gateway_interface() {
  local g dev cidr addr len m idx fam
  ipv4_value "$1" || return 1
  g=$IPV4
  IFACE=""
  while read -r idx dev fam cidr _; do
    [ "$fam" = inet ] || continue
    [ -z "${2:-}" ] || [ "$dev" = "$2" ] || continue
    addr=${cidr%/*} len=${cidr#*/}
    ipv4_value "$addr" || continue
    [ "$len" -lt 32 ] || continue
    m=$(((0xffffffff << (32 - len)) & 0xffffffff))
    if (((IPV4 & m) == (g & m))); then IFACE=$dev; return 0; fi
  done < <(ip -4 -o addr show)
  return 1
}

# Sets LINK to the interface whose index is $1 (route print's Interface
# List gives the same numbers), or fails.
link_of_index() {
  local f n
  LINK=""
  [[ $1 =~ ^[1-9][0-9]{0,9}$ ]] || return 1
  for f in /sys/class/net/*/ifindex; do
    read -r n <"$f" || continue
    if [ "$n" = "$1" ]; then LINK=${f%/ifindex} LINK=${LINK##*/}; return 0; fi
  done
  return 1
}

route_add() {
  prefix_of "${V[dest]}" "${V[mask]}"
  ipv4_value "${V[gateway]}" || refuse "Bad gateway address ${V[gateway]}"
  local only=""
  if [ -n "${V[if]:-}" ]; then
    link_of_index "${V[if]}" ||
      refuse "The route addition failed: Either the interface index is wrong or the gateway does not lie on the same network as the interface. Check the IP Address Table for the machine."
    only=$LINK
  fi
  gateway_interface "${V[gateway]}" "$only" ||
    refuse "The route addition failed: Either the interface index is wrong or the gateway does not lie on the same network as the interface. Check the IP Address Table for the machine."
  local cmd=(ip route add "$PREFIX" via "${V[gateway]}" dev "$IFACE") out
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

# Sets PREFIX to a strict A.B.C.D/N whose host bits are zero, or refuses.
route_prefix() {
  local addr=${1%/*} len=${1#*/}
  [[ $1 == */* && $len =~ ^[0-9]{1,2}$ ]] && [ "$len" -le 32 ] || refuse "The parameter is incorrect."
  ipv4_value "$addr" || refuse "The parameter is incorrect."
  if [ "$len" -lt 32 ]; then
    (((IPV4 & ((1 << (32 - len)) - 1)) == 0)) || refuse "The parameter is incorrect."
  fi
  PREFIX="$addr/$len"
}

# An on-link route that names its interface: no next hop is needed.
interface_add_route() {
  link_exists "${V[name]}" || refuse "The filename, directory name, or volume label syntax is incorrect."
  route_prefix "${V[prefix]}"
  [[ ${V[metric]} =~ ^[0-9]{1,4}$ ]] || refuse "The parameter is incorrect."
  local out
  if ! out=$(ip route add "$PREFIX" dev "${V[name]}" metric "${V[metric]}" 2>&1); then
    [[ $out == *"File exists"* ]] && refuse "The object already exists."
    refuse "$out"
  fi
  echo "Ok."
}

interface_delete_route() {
  link_exists "${V[name]}" || refuse "The filename, directory name, or volume label syntax is incorrect."
  route_prefix "${V[prefix]}"
  ip route del "$PREFIX" dev "${V[name]}" 2>/dev/null || refuse "Element not found."
  echo "Ok."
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
  printf '%s\t%s\t%s\t1\n' "$handle" "${V[name]}" "$TABLE out" >>"$state/firewall.handles"
  firewall_off_sync
  echo "Ok."
}

# Deletes every rule of that name, as Windows does.
firewall_delete() {
  local h name chain first handles=() chains=() keep=() i rules=0
  if [ -f "$state/firewall.handles" ]; then
    while IFS=$'\t' read -r h name chain first; do
      if [ "$name" = "${V[name]}" ]; then
        handles+=("$h")
        chains+=("$chain")
        rules=$((rules + first))
      else
        keep+=("$h"$'\t'"$name"$'\t'"$chain"$'\t'"$first")
      fi
    done <"$state/firewall.handles"
  fi
  [ ${#handles[@]} -gt 0 ] || refuse "No rules match the specified criteria."
  for i in "${!handles[@]}"; do
    # shellcheck disable=SC2086  # "table chain": two words on purpose
    nft delete rule inet ${chains[i]} handle "${handles[i]}" || refuse "The rule could not be deleted."
  done
  if [ ${#keep[@]} -gt 0 ]; then printf '%s\n' "${keep[@]}"; fi >"$state/firewall.handles"
  reauthorize
  printf '\nDeleted %d rule(s).\nOk.\n' "$rules"
}

# -- the firewall's default policies and the rules under them ---------------
#
# What the stand-in assumes of Windows Firewall (each point with its source
# in WINDOWS.md): every link here is an unidentified network, so the public
# profile is the one in force; when that profile's firewall is off, no rule
# and no policy applies at all; a block rule wins over every allow rule and
# over the policy; with outbound blocked, only what an allow rule matches
# leaves; replies to an allowed connection pass both ways (it is stateful);
# every change of a rule or a policy has the connections that exist
# authorized again on their next packet (conntrack is flushed, so that
# packet is judged as a new one); the default policies do not touch
# loopback traffic, block rules do (the one place where the stand-in does
# not take the stricter reading: WINDOWS.md says why). Windows' own
# enabled allow rules are built in: the DNS client's queries to any server,
# DHCP, IPv6 neighbour and router discovery, and one program (SYSTEM_UID)
# allowed out to any address, as Core Networking's and packaged apps'
# program rules are.
#
# In nftables: block rules go to the chains block_out/block_in (policy
# accept, run first: a drop there is final), allow rules to allow_out/
# allow_in, whose policies follow the recorded policy. The table appears
# with the first change to the policies or to a lockdown rule; before that
# "pc" is unfiltered, as the lab has always measured it without lockdown.
# A firewall that is off puts an accept first in every chain of ours.

# Sets FWSTATE to ON or OFF for a profile (Windows' default: ON).
profile_state() {
  FWSTATE=ON
  if [ -f "$state/firewall/$1.state" ]; then read -r FWSTATE <"$state/firewall/$1.state"; fi
}

# Makes the chains of ours follow the public profile's state: while it is
# off, each starts with an accept, so that none of its rules acts. Cheap
# when the firewall is on and was never off.
firewall_off_sync() {
  local tc out script=""
  profile_state publicprofile
  [ "$FWSTATE" = OFF ] || [ -f "$state/model/off.rules" ] || return 0
  for tc in "$TABLE out" "$FW_TABLE block_out" "$FW_TABLE block_in" "$FW_TABLE allow_out" "$FW_TABLE allow_in"; do
    # shellcheck disable=SC2086  # "table chain": two words on purpose
    out=$(nft -a list chain inet $tc 2>/dev/null) || continue
    if [ "$FWSTATE" = OFF ]; then
      [[ $out == *'comment "firewall off"'* ]] || script+="insert rule inet $tc accept comment \"firewall off\""$'\n'
    else
      while [[ $out =~ comment\ \"firewall\ off\"\ \#\ handle\ ([0-9]+) ]]; do
        script+="delete rule inet $tc handle ${BASH_REMATCH[1]}"$'\n'
        out=${out/"${BASH_REMATCH[0]}"/}
      done
    fi
  done
  if [ -n "$script" ]; then nft -f - <<<"$script" || refuse "The firewall state could not be set."; fi
  mkdir -p "$state/model"
  if [ "$FWSTATE" = OFF ]; then : >"$state/model/off.rules"; else rm -f "$state/model/off.rules"; fi
}

# Sets WORD to the Windows spelling of a policy keyword; fails for others.
policy_word() {
  case "${1,,}" in
    blockinbound) WORD=BlockInbound ;;
    blockinboundalways) WORD=BlockInboundAlways ;;
    allowinbound) WORD=AllowInbound ;;
    allowoutbound) WORD=AllowOutbound ;;
    blockoutbound) WORD=BlockOutbound ;;
    notconfigured) WORD=NotConfigured ;;
    *) return 1 ;;
  esac
}

# Sets POLICY to the recorded policy of a profile (Windows' default when none).
profile_policy() {
  POLICY=BlockInbound,AllowOutbound
  if [ -f "$state/firewall/$1" ]; then read -r POLICY <"$state/firewall/$1"; fi
}

# Creates the table and its chains if missing and sets the policies of the
# allow chains from the public profile's recorded policy.
lockdown_chains() {
  local in=drop out=accept fresh=""
  profile_policy publicprofile
  case "${POLICY%%,*}" in AllowInbound) in=accept ;; esac
  case "${POLICY#*,}" in BlockOutbound) out=drop ;; esac
  if ! nft list table inet "$FW_TABLE" >/dev/null 2>&1; then
    fresh="
add rule inet $FW_TABLE allow_out oif lo accept
add rule inet $FW_TABLE allow_in iif lo accept
add rule inet $FW_TABLE allow_out ct state established,related accept
add rule inet $FW_TABLE allow_out udp dport 53 accept
add rule inet $FW_TABLE allow_out udp sport 68 udp dport 67 accept
add rule inet $FW_TABLE allow_in udp sport 67 udp dport 68 accept
add rule inet $FW_TABLE allow_out icmpv6 type { nd-neighbor-solicit, nd-neighbor-advert, nd-router-solicit } accept
add rule inet $FW_TABLE allow_out meta skuid $SYSTEM_UID accept
add rule inet $FW_TABLE allow_in ct state established,related accept
add rule inet $FW_TABLE allow_in icmpv6 type { nd-neighbor-solicit, nd-neighbor-advert, nd-router-advert } accept"
  fi
  nft -f - <<EOF || refuse "The firewall policy could not be set."
add table inet $FW_TABLE
add chain inet $FW_TABLE block_out { type filter hook output priority -5 ; policy accept ; }
add chain inet $FW_TABLE block_in { type filter hook input priority -5 ; policy accept ; }
add chain inet $FW_TABLE allow_out { type filter hook output priority 5 ; policy $out ; }
add chain inet $FW_TABLE allow_in { type filter hook input priority 5 ; policy $in ; }$fresh
EOF
  firewall_off_sync
  mkdir -p "$state/model" && : >"$state/model/policy.table"
}

# After a change of a rule or a policy: Windows authorizes every connection
# again on its next packet. Only where a policy of ours can block.
reauthorize() {
  if [ -f "$state/model/policy.table" ]; then conntrack -F >/dev/null 2>&1 || true; fi
}

firewall_show_policy() {
  profile_heading "${V[profile]}"
  profile_policy "${V[profile]}"
  printf '%s\n' "----------------------------------------------------------------------" \
    "Firewall Policy                       $POLICY" "" "Ok." ""
}

# Sets PROFILES to the profiles a set command names, or refuses.
profiles_named() {
  case "$1" in
    allprofiles) PROFILES=(domainprofile privateprofile publicprofile) ;;
    domainprofile | privateprofile | publicprofile) PROFILES=("$1") ;;
    *) refuse "The profile $1 is not known to the lab stand-in." ;;
  esac
}

firewall_set_policy() {
  local p in out
  profiles_named "${V[profile]}"
  [[ ${V[policy]} =~ ^[A-Za-z]+,[A-Za-z]+$ ]] || refuse "A specified value is not valid."
  policy_word "${V[policy]%,*}" && [[ $WORD == *Inbound* || $WORD == NotConfigured ]] ||
    refuse "A specified value is not valid."
  in=$WORD
  policy_word "${V[policy]#*,}" && [[ $WORD == *Outbound || $WORD == NotConfigured ]] ||
    refuse "A specified value is not valid."
  out=$WORD
  # Not configured: the local setting, Windows' default.
  [ "$in" != NotConfigured ] || in=BlockInbound
  [ "$out" != NotConfigured ] || out=AllowOutbound
  mkdir -p "$state/firewall"
  for p in "${PROFILES[@]}"; do printf '%s\n' "$in,$out" >"$state/firewall/$p"; done
  lockdown_chains
  reauthorize
  echo "Ok."
}

profile_heading() {
  case "$1" in
    domainprofile) printf '\nDomain Profile Settings:\n' ;;
    privateprofile) printf '\nPrivate Profile Settings:\n' ;;
    publicprofile) printf '\nPublic Profile Settings:\n' ;;
    *) refuse "The profile $1 is not known to the lab stand-in." ;;
  esac
}

firewall_show_state() {
  profile_heading "${V[profile]}"
  profile_state "${V[profile]}"
  printf '%s\n' "----------------------------------------------------------------------" \
    "State                                 $FWSTATE" "" "Ok." ""
}

# A profile's firewall on or off; the lab also uses it as a third-party
# firewall would, to turn Windows' off before lockdown starts.
firewall_set_state() {
  local p word
  profiles_named "${V[profile]}"
  case "${V[state],,}" in
    on) word=ON ;;
    off) word=OFF ;;
    *) refuse "A specified value is not valid." ;;
  esac
  mkdir -p "$state/firewall"
  for p in "${PROFILES[@]}"; do printf '%s\n' "$word" >"$state/firewall/$p.state"; done
  firewall_off_sync
  reauthorize
  echo "Ok."
}

# Sets SET4 and SET6 to the IPv4 and IPv6 items of a netsh address list
# (addresses, prefixes, ranges), or refuses.
address_sets() {
  local item lo hi len IFS=,
  SET4=() SET6=()
  for item in $1; do
    lo=${item%%[-/]*} hi="" len=""
    [[ $item == *-* ]] && hi=${item#*-}
    [[ $item == */* ]] && len=${item#*/}
    if ipv4_value "$lo"; then
      [ -z "$hi" ] || ipv4_value "$hi" || refuse "The $2 value is invalid."
      [ -z "$len" ] || { [[ $len =~ ^[0-9]{1,2}$ ]] && [ "$len" -le 32 ]; } || refuse "The $2 value is invalid."
      SET4+=("$item")
    elif [[ $lo == *:* && $lo =~ ^[0-9a-fA-F:]+$ ]]; then
      [ -z "$hi" ] || [[ $hi == *:* && $hi =~ ^[0-9a-fA-F:]+$ ]] || refuse "The $2 value is invalid."
      [ -z "$len" ] || { [[ $len =~ ^[0-9]{1,3}$ ]] && [ "$len" -le 128 ]; } || refuse "The $2 value is invalid."
      SET6+=("$item")
    else
      refuse "The $2 value is invalid."
    fi
  done
}

port_ok() { [[ $1 =~ ^[1-9][0-9]{0,4}$ ]] && [ "$1" -le 65535 ]; }

# Sets PORTS to an nftables set for a netsh port list (ports and ranges
# separated by commas, as "1-66,68-65535"), or fails.
port_list() {
  local item IFS=, out=()
  for item in $1; do
    if [[ $item == *-* ]]; then
      port_ok "${item%-*}" && port_ok "${item#*-}" && [ "${item%-*}" -le "${item#*-}" ] || return 1
    else
      port_ok "$item" || return 1
    fi
    out+=("$item")
  done
  [ ${#out[@]} -gt 0 ] || return 1
  PORTS="{ ${out[*]} }"
}

# An allow or block rule of the lockdown shapes: the direction comes from
# the shape, the rest from what it captured.
firewall_rule() {
  local dir=$DIR proto="" ports="" remote local chain verdict
  case "${V[action]}" in
    allow) chain=allow_$dir verdict=accept ;;
    block) chain=block_$dir verdict=drop ;;
    *) refuse "The action ${V[action]} is not known to the lab stand-in." ;;
  esac
  [[ ${V[name]} != *'"'* && ${#V[name]} -le 120 ]] || refuse "The rule name is invalid."
  if [ -n "${V[protocol]:-}" ]; then
    case "${V[protocol]}" in
      UDP | udp) proto=udp ;;
      TCP | tcp) proto=tcp ;;
      ICMPv4 | icmpv4) proto=icmp ;;
      *) refuse "The protocol ${V[protocol]} is not known to the lab stand-in." ;;
    esac
  fi
  # Seen from this machine: going out, the remote end is the destination;
  # coming in, the source.
  if [ "$dir" = out ]; then remote=daddr local=saddr; else remote=saddr local=daddr; fi
  if [ -n "${V[localport]:-}" ]; then
    port_ok "${V[localport]}" || refuse "The localport value is invalid."
    if [ "$dir" = out ]; then ports+=" $proto sport ${V[localport]}"; else ports+=" $proto dport ${V[localport]}"; fi
  fi
  if [ -n "${V[remoteport]:-}" ]; then
    [[ $proto == tcp || $proto == udp ]] || refuse "The remoteport value is invalid."
    port_list "${V[remoteport]}" || refuse "The remoteport value is invalid."
    if [ "$dir" = out ]; then ports+=" $proto dport $PORTS"; else ports+=" $proto sport $PORTS"; fi
  fi
  [ -z "$proto" ] || [ -n "$ports" ] || ports=" meta l4proto $proto"
  # A program rule matches the traffic of the processes whose image has
  # that full path; the lab runs each such program under a user id of its
  # own (state/programs: path, tab, uid). A path that no program of the
  # lab has matches nothing.
  local owner=""
  if [ -n "${V[program]:-}" ]; then
    [[ ${V[program]} != *'"'* ]] || refuse "The program path is invalid."
    local uid=4294967294 path id
    if [ -f "$state/programs" ]; then
      while IFS=$'\t' read -r path id; do [ "$path" = "${V[program]}" ] && uid=$id; done <"$state/programs"
    fi
    owner="meta skuid $uid "
  fi
  # A rule with both address sets matches where both hold, family by family;
  # with one, where it holds; with none, everything.
  local matches=("") l4=() l6=() r4=() r6=() fam m
  if [ -n "${V[localip]:-}" ]; then address_sets "${V[localip]}" localip; l4=("${SET4[@]}") l6=("${SET6[@]}"); fi
  if [ -n "${V[remoteip]:-}" ]; then address_sets "${V[remoteip]}" remoteip; r4=("${SET4[@]}") r6=("${SET6[@]}"); fi
  if [ -n "${V[remoteip]:-}${V[localip]:-}" ]; then
    matches=()
    local IFS=,
    for fam in 4 6; do
      m=""
      if [ -n "${V[localip]:-}" ]; then
        if [ $fam = 4 ]; then [ ${#l4[@]} -gt 0 ] || continue; m+="ip $local { ${l4[*]} } "
        else [ ${#l6[@]} -gt 0 ] || continue; m+="ip6 $local { ${l6[*]} } "; fi
      fi
      if [ -n "${V[remoteip]:-}" ]; then
        if [ $fam = 4 ]; then [ ${#r4[@]} -gt 0 ] || continue; m+="ip $remote { ${r4[*]} }"
        else [ ${#r6[@]} -gt 0 ] || continue; m+="ip6 $remote { ${r6[*]} }"; fi
      fi
      # ICMPv4 is IPv4's alone.
      [ "$proto" != icmp ] || [ $fam = 4 ] || continue
      matches+=("${m% }")
    done
    unset IFS
    [ ${#matches[@]} -gt 0 ] || refuse "The rule's local and remote addresses have no family in common."
  fi
  lockdown_chains
  local m script="" out n=0 line
  for m in "${matches[@]}"; do
    script+="add rule inet $FW_TABLE $chain $owner$m$ports counter $verdict comment \"${V[name]}\""$'\n'
  done
  out=$(nft --echo --handle -f - <<<"$script") || refuse "The rule could not be added."
  # One Windows rule may take two nftables rules (IPv4 and IPv6); only the
  # first one counts when rules are deleted.
  while IFS= read -r line; do
    if [[ $line =~ add\ rule.*#\ handle\ ([0-9]+) ]]; then
      printf '%s\t%s\t%s\t%s\n' "${BASH_REMATCH[1]}" "${V[name]}" "$FW_TABLE $chain" $((n == 0)) \
        >>"$state/firewall.handles"
      n=$((n + 1))
    fi
  done <<<"$out"
  [ "$n" -eq ${#matches[@]} ] || refuse "The rule was added without a handle."
  reauthorize
  echo "Ok."
}
rule_out() { DIR=out firewall_rule; }
rule_in() { DIR=in firewall_rule; }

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

# The service's records: machine-wide text values, the policies that
# lockdown replaced, the firewall states from before it, the control plane's
# addresses, the exit that has a host route, and the mark of a DNS-block set
# being replaced.
lockdown_value() {
  case "${V[value]}" in
    LockdownPolicy | LockdownFirewallState | LockdownNames | ExitHostRoute | DNSBlocksReplacing) ;;
    *) refuse "lab stand-in: unknown command shape: $program ${ARGS[*]}" ;;
  esac
}
reg_lockdown_add() {
  lockdown_value
  mkdir -p "$state/hklm" && printf '%s\n' "${V[data]}" >"$state/hklm/${V[value]}"
  echo "The operation completed successfully."
}
# Group Policy's firewall settings: the lab's PC is in no domain and has
# none, so every profile's key is missing.
reg_policy_query() {
  case "${V[profile]}" in
    DomainProfile | PrivateProfile | PublicProfile) ;;
    *) refuse "lab stand-in: unknown command shape: $program ${ARGS[*]}" ;;
  esac
  refuse "ERROR: The system was unable to find the specified registry key or value."
}
reg_lockdown_query() {
  lockdown_value
  [ -f "$state/hklm/${V[value]}" ] ||
    refuse "ERROR: The system was unable to find the specified registry key or value."
  local data
  read -r data <"$state/hklm/${V[value]}"
  printf '\nHKEY_LOCAL_MACHINE\\SOFTWARE\\Calvestra\\IRVO Desktop\n    %s    REG_SZ    %s\n\n' "${V[value]}" "$data"
}
reg_lockdown_delete() {
  lockdown_value
  rm "$state/hklm/${V[value]}" 2>/dev/null ||
    refuse "ERROR: The system was unable to find the specified registry key or value."
  echo "The operation completed successfully."
}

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
shape route route_add add '<dest>' mask '<mask>' '<gateway>' if '<if>'
shape route route_delete delete '<dest>'
shape route route_delete delete '<dest>' mask '<mask>'
shape netsh interface_address interface ipv4 set address 'name=<name>' source=static 'addr=<addr>' 'mask=<mask>' \
  store=active
shape netsh interface_add_route interface ipv4 add route 'prefix=<prefix>' 'interface=<name>' 'metric=<metric>' \
  store=active
shape netsh interface_delete_route interface ipv4 delete route 'prefix=<prefix>' 'interface=<name>' store=active
shape netsh interface_dns interface ipv4 set dnsservers 'name=<name>' source=static 'addr=<addr>' validate=no
shape netsh firewall_add_block advfirewall firewall add rule 'name=<name>' dir=out action=block \
  'protocol=<protocol>' 'remoteip=<remoteip>' 'remoteport=<remoteport>'
shape netsh firewall_delete advfirewall firewall delete rule 'name=<name>'
shape netsh firewall_show_policy advfirewall show '<profile>' firewallpolicy
shape netsh firewall_set_policy advfirewall set '<profile>' firewallpolicy '<policy>'
shape netsh firewall_show_state advfirewall show '<profile>' state
shape netsh firewall_set_state advfirewall set '<profile>' state '<state>'
# The lockdown rules; the direction is literal, each one its own line.
ADD=(advfirewall firewall add rule 'name=<name>')
for d in out in; do
  shape netsh "rule_$d" "${ADD[@]}" "dir=$d" 'action=<action>' 'remoteip=<remoteip>'
  shape netsh "rule_$d" "${ADD[@]}" "dir=$d" 'action=<action>' 'localip=<localip>'
  shape netsh "rule_$d" "${ADD[@]}" "dir=$d" 'action=<action>' 'protocol=<protocol>' 'localport=<localport>' \
    'remoteport=<remoteport>'
done
shape netsh rule_out "${ADD[@]}" dir=out 'action=<action>' 'protocol=<protocol>' 'remoteip=<remoteip>' \
  'remoteport=<remoteport>'
shape netsh rule_out "${ADD[@]}" dir=out 'action=<action>' 'protocol=<protocol>' 'remoteip=<remoteip>'
shape netsh rule_out "${ADD[@]}" dir=out 'action=<action>' 'protocol=<protocol>' 'program=<program>' \
  'remoteip=<remoteip>'
shape netsh rule_out "${ADD[@]}" dir=out 'action=<action>' 'protocol=<protocol>' 'program=<program>' \
  'remoteip=<remoteip>' 'remoteport=<remoteport>'
shape netsh rule_out "${ADD[@]}" dir=out 'action=<action>' 'protocol=<protocol>' 'remoteport=<remoteport>' \
  'remoteip=<remoteip>'
shape netsh rule_out "${ADD[@]}" dir=out 'action=<action>' 'protocol=<protocol>' 'localip=<localip>' \
  'remoteip=<remoteip>'
shape netsh rule_out "${ADD[@]}" dir=out 'action=<action>' 'protocol=<protocol>' 'remoteport=<remoteport>' \
  'localip=<localip>' 'remoteip=<remoteip>'
shape reg reg_proxy_enable add "$KEY" /v ProxyEnable /t REG_DWORD /d '<data>' /f
shape reg reg_proxy_server add "$KEY" /v ProxyServer /d '<data>' /f
shape reg reg_lockdown_query query "$HKLM_KEY" /v '<value>'
shape reg reg_policy_query query "$POLICY_KEY\\<profile>"
shape reg reg_lockdown_add add "$HKLM_KEY" /v '<value>' /d '<data>' /f
shape reg reg_lockdown_delete delete "$HKLM_KEY" /v '<value>' /f

refuse "lab stand-in: unknown command shape: $program ${ARGS[*]}"
