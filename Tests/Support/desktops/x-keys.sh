# DIR/keys (README.md's "Keys") for a desktop nested in the X server `outer`: xdotool's XTEST there.
write_x_keys() {
  local outer=$1
  cat >"$dir/keys" <<KEYS
#!/bin/bash
# Presses keys into the desktop through the X server it is nested in (see README.md, "Keys").
set -euo pipefail
export DISPLAY=$outer
unset XAUTHORITY
while ((\$#)); do
  case \$1 in
  down) xdotool keydown --delay 0 "\$2"; shift 2 ;;
  up) xdotool keyup --delay 0 "\$2"; shift 2 ;;
  key) shift; while ((\$#)) && [[ \$1 != down && \$1 != up && \$1 != type && \$1 != sleep && \$1 != key ]]; do xdotool key --delay 20 "\$1"; shift; done ;;
  type) xdotool type --delay 40 -- "\$2"; shift 2 ;;
  sleep) sleep "\$(printf '%d.%03d' \$((\$2 / 1000)) \$((\$2 % 1000)))"; shift 2 ;;
  click) xdotool mousemove --sync "\$2" "\$3" click 1; shift 3 ;;
  *) echo "keys: unknown step \$1" >&2; exit 2 ;;
  esac
done
KEYS
  chmod 755 "$dir/keys"
}
