#!/usr/bin/env bash
# A private PulseAudio daemon for the tests that record, never the user's: its own runtime folder,
# socket and home, made with mktemp. Two virtual microphones, each the monitor of its own null sink,
# so sound played into one sink is heard by that microphone only:
#   usb_mic "USB Microphone"      (bus usb; the default source)  <- usb_sink
#   int_mic "Built-in Microphone" (bus pci, form factor internal) <- int_sink
# A silence feeder per sink keeps audio flowing in 10 ms blocks (an idle null sink hands audio over in
# blocks of up to two seconds) and adds exact zeros, so a microphone nobody speaks into reads as
# digital silence. Its latency of 40 ms is what makes the blocks 10 ms, as a real microphone sends them
# (a playback at a lower latency makes them smaller while it plays): at 10 ms the sink renders 2.5 ms
# blocks, which the server hands to a recording one at a time, and on a busy machine falls seconds
# behind (what it still holds when a microphone goes away is never sent). speech.wav in the rig folder
# holds a short spoken phrase.
#
#   pulse-rig.sh start ENVFILE   starts it and writes PULSE_SERVER, PULSE_RIG_DIR and the pids to ENVFILE
#   pulse-rig.sh stop ENVFILE    stops it and removes its folder
set -euo pipefail
command=${1:?start or stop}
envfile=${2:?environment file}

stop() {
    [[ -f $envfile ]] || return 0
    # shellcheck disable=SC1090
    source "$envfile"
    for pid in $PULSE_RIG_PIDS; do kill "$pid" 2>/dev/null || true; done
    for _ in $(seq 50); do
        alive=0
        for pid in $PULSE_RIG_PIDS; do kill -0 "$pid" 2>/dev/null && alive=1; done
        [[ $alive == 0 ]] && break
        sleep 0.1
    done
    for pid in $PULSE_RIG_PIDS; do kill -9 "$pid" 2>/dev/null || true; done
    [[ -n ${PULSE_RIG_DIR:-} && -d $PULSE_RIG_DIR ]] && rm -rf "$PULSE_RIG_DIR"
    rm -f "$envfile"
}

start() {
    stop  # a rig left behind by an interrupted run
    dir=$(mktemp -d "${TMPDIR:-/tmp}/quillet-pulse.XXXXXX")
    mkdir -p -m 700 "$dir/home" "$dir/pulse"
    export XDG_RUNTIME_DIR=$dir HOME=$dir/home PULSE_SERVER=unix:$dir/pulse/native
    unset DBUS_SESSION_BUS_ADDRESS PULSE_SINK PULSE_SOURCE
    cat > "$dir/rig.pa" <<PA
load-module module-native-protocol-unix socket=$dir/pulse/native auth-anonymous=1
load-module module-null-sink sink_name=usb_sink rate=16000 channels=1 sink_properties=device.description=USB_Sink
load-module module-null-sink sink_name=int_sink rate=16000 channels=1 sink_properties=device.description=Internal_Sink
load-module module-remap-source source_name=usb_mic master=usb_sink.monitor channels=1 channel_map=mono source_properties='device.description="USB Microphone" device.bus=usb device.class=sound device.form_factor=microphone'
load-module module-remap-source source_name=int_mic master=int_sink.monitor channels=1 channel_map=mono source_properties='device.description="Built-in Microphone" device.bus=pci device.class=sound device.form_factor=internal'
set-default-source usb_mic
PA
    # Detached, with no inherited output: CTest waits for every holder of the test's output to close.
    setsid pulseaudio -n --daemonize=no --exit-idle-time=-1 --use-pid-file=no --disable-shm=yes \
        --log-target=file:"$dir/pulseaudio.log" -F "$dir/rig.pa" </dev/null >/dev/null 2>&1 &
    pids=$!
    echo "PULSE_SERVER=unix:$dir/pulse/native" > "$envfile"
    echo "PULSE_RIG_DIR=$dir" >> "$envfile"
    echo "PULSE_RIG_PIDS=\"$pids\"" >> "$envfile"

    ready=0
    # A busy machine takes seconds; only a hang a minute.
    local end=$((SECONDS + 60))
    while ((SECONDS < end)); do
        if pactl info >/dev/null 2>&1; then ready=1; break; fi
        kill -0 "$pids" 2>/dev/null || break
        sleep 0.1
    done
    if [[ $ready == 0 ]]; then
        echo "pulse-rig: the daemon did not start" >&2
        cat "$dir/pulseaudio.log" >&2 || true
        stop
        exit 1
    fi
    for sink in usb_sink int_sink; do
        setsid pacat -p --latency-msec=40 -d "$sink" --format=float32le --rate=16000 --channels=1 /dev/zero \
            </dev/null >/dev/null 2>&1 &
        pids="$pids $!"
    done
    echo "PULSE_RIG_PIDS=\"$pids\"" >> "$envfile"
    # At the sinks' own rate: resampling on the way in makes every playback about a second longer.
    espeak-ng -v en-us -s 190 -w "$dir/spoken.wav" "call me back when you get home"
    sox "$dir/spoken.wav" -r 16000 -c 1 -b 16 "$dir/speech.wav"
    # The first playback into a fresh sink takes about 1.5 s longer than the sound; take that here.
    sox -n -r 16000 -c 1 -b 16 "$dir/quiet.wav" trim 0 0.05
    for sink in usb_sink int_sink; do paplay --latency-msec=40 -d "$sink" "$dir/quiet.wav"; done
    pactl list short sources
}

case $command in
    start) start ;;
    stop) stop ;;
    *) echo "usage: $0 start|stop ENVFILE" >&2; exit 2 ;;
esac
