#pragma once
// The keyring of the rig with-keyring.sh starts (gnome-keyring on the session bus, unlocked with the rig's
// password), locked and unlocked over the bus as the desktop's lock and the keyring's own unlock dialog
// would do it. No display reaches the rig, so while locked nothing can prompt: a program's calls find it
// locked. Both answer false, with the bus's reason on stderr, when the bus or the keyring is not there.

namespace keyring_rig {

bool lock();
bool unlock();

}  // namespace keyring_rig
