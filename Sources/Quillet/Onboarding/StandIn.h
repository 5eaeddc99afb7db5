#pragma once
// Stand-ins for the controls the onboarding flow places but that are still being written (the permission
// rows, the pickers, the shortcut recorder row). Each is a plain,
// visibly provisional box or a minimal control, so the flow can be walked through end to end meanwhile;
// each goes when its control lands.

class QWidget;
struct HubServices;

namespace standIn {

QWidget* permissionRows(HubServices& services, QWidget* parent = nullptr);
// Until the permission probe exists: granted (the Linux permissions can always be satisfied, and the
// flow must stay passable).
bool permissionsGranted(HubServices& services);
QWidget* micPicker(HubServices& services, QWidget* parent = nullptr);
QWidget* shortcutRow(HubServices& services, QWidget* parent = nullptr);
QWidget* languagePicker(HubServices& services, QWidget* parent = nullptr);

}  // namespace standIn
