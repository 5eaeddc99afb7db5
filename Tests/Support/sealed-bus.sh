#!/bin/sh
# The configuration of a private session bus on which only the services a rig names can be started:
#   sealed-bus.sh DIR [SERVICE...]
# writes DIR/bus.conf, a session bus listening on DIR/bus (its address: unix:path=DIR/bus) whose one service
# folder is DIR/services, holding the named services' files. A SERVICE is a bus name with a file in
# /usr/share/dbus-1/services ("org.a11y.Bus") or the path of a .service file of the rig's own. The machine's
# other services are never started for a test: a desktop's portals installed there, say, would answer for it.
# Run the bus with `dbus-daemon --config-file=DIR/bus.conf` (or `dbus-run-session --config-file=...`).
set -eu
dir=${1:?folder}
shift
mkdir -p "$dir/services"
for service in "$@"; do
  case $service in
  */*) file=$service ;;
  *) file=/usr/share/dbus-1/services/$service.service ;;
  esac
  if [ ! -f "$file" ]; then
    echo "sealed-bus: no service file $file" >&2
    exit 1
  fi
  cp "$file" "$dir/services/"
done
cat >"$dir/bus.conf.tmp" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <keep_umask/>
  <listen>unix:path=$dir/bus</listen>
  <auth>EXTERNAL</auth>
  <servicedir>$dir/services</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
  <!-- A session bus's limits: as good as none, the bus runs as its user. -->
  <limit name="max_incoming_bytes">1000000000</limit>
  <limit name="max_incoming_unix_fds">250000000</limit>
  <limit name="max_outgoing_bytes">1000000000</limit>
  <limit name="max_outgoing_unix_fds">250000000</limit>
  <limit name="max_message_size">1000000000</limit>
  <limit name="service_start_timeout">120000</limit>
  <limit name="auth_timeout">240000</limit>
  <limit name="pending_fd_timeout">150000</limit>
  <limit name="max_completed_connections">100000</limit>
  <limit name="max_incomplete_connections">10000</limit>
  <limit name="max_connections_per_user">100000</limit>
  <limit name="max_pending_service_starts">10000</limit>
  <limit name="max_names_per_connection">50000</limit>
  <limit name="max_match_rules_per_connection">50000</limit>
  <limit name="max_replies_per_connection">50000</limit>
</busconfig>
CONF
mv "$dir/bus.conf.tmp" "$dir/bus.conf"
