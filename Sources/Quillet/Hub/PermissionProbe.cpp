/*
 * Finds out whether the desktop lets the program hear the user and use the keyboard, and carries
 * out the two actions that may turn a refusal around. Plain functions ask the sound server and the
 * X display and turn each outcome into a grant or a sentence; desktop() joins them with the
 * caller's callbacks. refresh() runs both questions in the background, stores the two answers
 * together and emits changed() when they differ from the cached ones, so readers never wait.
 */
#include "Quillet/Hub/PermissionProbe.h"

#include <QStandardPaths>
#include <QStringList>

#include "Platform/Audio/AudioError.h"
#include "Platform/Audio/PulseClient.h"
#include "Platform/Keys/X11KeyBackend.h"
#include "Quillet/Hub/DesktopLaunch.h"

namespace {

// A server that answers but lists no sources counts as a refusal. Error kinds without a case of
// their own fall to the default sentence, so an AudioError never leaves here.
PermissionProbe::Access soundServerAccess() {
    try {
        if (audio::PulseClient::shared()->sources().sources.empty())
            return {false, PermissionProbe::tr("No microphone is connected.")};
        return {true, {}};
    } catch (const audio::AudioError& e) {
        switch (e.kind()) {
            case audio::AudioError::Kind::noServer: return {false, PermissionProbe::tr("No sound server is running.")};
            case audio::AudioError::Kind::accessDenied:
                return {false, PermissionProbe::tr("The sound server refused access.")};
            default: return {false, PermissionProbe::tr("The sound server didn't answer.")};
        }
    }
}

PermissionProbe::Access displayAccess() {
    switch (keys::X11KeyBackend::check()) {
        case keys::X11KeyBackend::Support::ok: return {true, {}};
        case keys::X11KeyBackend::Support::noDisplay:
            return {false, PermissionProbe::tr("Needs an X11 session or XWayland; none was found.")};
        case keys::X11KeyBackend::Support::missingExtensions:
            return {false, PermissionProbe::tr("This display lacks XInput 2.2 or XTEST, which shortcuts need.")};
    }
    // Reached only for a value outside the three cases; the empty answer means not granted, with
    // no reason given.
    return {};
}

// The desktop's sound settings: its own panel where the desktop has one, else a mixer that is installed.
// Fixed programs and arguments; nothing here comes from outside.
bool launchSoundSettings() {
    // The variable may hold several names joined by colons, hence contains() on upper case:
    // "ubuntu:GNOME" matches GNOME. Unset, it is empty and only the general mixers at the end are
    // tried.
    const QString desktop = qEnvironmentVariable("XDG_CURRENT_DESKTOP").toUpper();
    QList<QStringList> candidates;
    if (desktop.contains(QLatin1String("GNOME")) || desktop.contains(QLatin1String("UNITY")))
        candidates << QStringList{"gnome-control-center", "sound"};
    if (desktop.contains(QLatin1String("KDE")))
        candidates << QStringList{"systemsettings", "kcm_pulseaudio"} << QStringList{"systemsettings5", "kcm_pulseaudio"};
    if (desktop.contains(QLatin1String("MATE"))) candidates << QStringList{"mate-volume-control"};
    candidates << QStringList{"pavucontrol"} << QStringList{"pavucontrol-qt"};
    for (const QStringList& c : candidates) {
        const QString program = QStandardPaths::findExecutable(c.first());
        if (program.isEmpty()) continue;
        // A program that is installed but fails to start does not end the search; the next
        // candidate gets its turn.
        if (launchDetached(program, c.mid(1))) return true;
    }
    return false;
}

}  // namespace

PermissionProbe::PermissionProbe(Questions questions, QObject* parent) : QObject(parent), questions_(std::move(questions)) {}

std::shared_ptr<PermissionProbe> PermissionProbe::desktop(std::function<bool()> listenerRunning,
                                                          std::function<void()> startListener,
                                                          std::function<Access()> waylandKeyboard) {
    Questions q;
    q.microphone = soundServerAccess;
    // The paste's keyboard grant on Wayland (the desktop's remote-desktop portal) is asked for by the paste;
    // what it still needs joins the Wayland answer here.
    q.keyboard = [running = std::move(listenerRunning), wayland = std::move(waylandKeyboard)]() -> Access {
        // Given a Wayland answer, neither the listener nor the display is asked. Otherwise a
        // running listener is proof enough and spares the display check.
        if (wayland) return wayland();
        if (running && running()) return {true, {}};
        return displayAccess();
    };
    q.openSoundSettings = launchSoundSettings;
    q.startKeyboard = std::move(startListener);
    return std::make_shared<PermissionProbe>(std::move(q));
}

void PermissionProbe::refresh() {
    // A call made while a probe is out is dropped, not queued.
    if (probing_) return;
    probing_ = true;
    background::run(
        this,
        [mic = questions_.microphone, keyboard = questions_.keyboard] {
            // Works on copies of the two functions, so the worker never reads the object. A
            // question that was not supplied answers "not granted" without a reason.
            return std::pair{mic ? mic() : Access{}, keyboard ? keyboard() : Access{}};
        },
        [this](background::Result<std::pair<Access, Access>> result) {
            // Cleared before the failure check: otherwise one failed probe would block every later
            // refresh. After a failure the earlier answers stay.
            probing_ = false;
            if (result.failed()) return;
            const auto [mic, keyboard] = result.get();
            // The first answer counts as a change even when it equals the defaults, because
            // known() turns true with it.
            const bool differs = !known_ || mic != microphone_ || keyboard != keyboard_;
            microphone_ = mic;
            keyboard_ = keyboard;
            known_ = true;
            if (differs) emit changed();
        });
}

bool PermissionProbe::openSoundSettings() { return questions_.openSoundSettings && questions_.openSoundSettings(); }

void PermissionProbe::startKeyboard() {
    if (questions_.startKeyboard) questions_.startKeyboard();
    refresh();
}
