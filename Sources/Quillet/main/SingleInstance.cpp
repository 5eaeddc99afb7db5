#include "Quillet/main/SingleInstance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include <QCryptographicHash>
#include <QLocalSocket>

#include "Quillet/DataFolder/DataFolder.h"

namespace {

using namespace std::chrono_literals;

// How long a later launch waits for the program holding the lock to listen: it does so right after
// taking the lock, later only on a machine that leaves it no processor for a while.
constexpr auto kListenWait = 10s;

}  // namespace

SingleInstance::SingleInstance(QObject* parent) : QObject(parent) {}

SingleInstance::~SingleInstance() {
    // Not listening any more before the lock goes: a launch that takes it must not hand over to us.
    server_.close();
    if (lock_ >= 0) ::close(lock_);
}

QString SingleInstance::serverName() {
    const QByteArray folder = QByteArray::fromStdString(dataFolder().string());
    const QByteArray digest = QCryptographicHash::hash(folder, QCryptographicHash::Sha256).toHex().left(12);
    return QStringLiteral("quillet-%1-%2").arg(getuid()).arg(QString::fromLatin1(digest));
}

SingleInstance::Claim SingleInstance::claim() {
    // Not inherited by the programs this one starts: the lock ends with this process.
    const std::string file = (dataFolder() / "instance.lock").string();
    lock_ = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    const auto end = std::chrono::steady_clock::now() + kListenWait;
    for (;;) {
        if (lock_ < 0 || ::flock(lock_, LOCK_EX | LOCK_NB) == 0) return listen();
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) return listen();  // a file system without locks
        if (handOver()) return Claim::handedOver;
        if (std::chrono::steady_clock::now() >= end) return Claim::noAnswer;
        std::this_thread::sleep_for(20ms);
    }
}

void SingleInstance::onReopen(std::function<void()> reopen) { reopen_ = std::move(reopen); }

bool SingleInstance::handOver() {
    QLocalSocket socket;
    socket.connectToServer(serverName());
    if (!socket.waitForConnected(500)) return false;
    socket.write("reopen\n");
    const bool written = socket.waitForBytesWritten(500);
    socket.disconnectFromServer();
    return written;
}

SingleInstance::Claim SingleInstance::listen() {
    // A socket of that name is one a crashed program left, unless it answers (a program that took no
    // lock): that one gets the hand-over. Asked first, as listening puts the new socket in the old one's
    // place whatever it is.
    if (handOver()) return Claim::handedOver;
    // Only this user may connect.
    server_.setSocketOptions(QLocalServer::UserAccessOption);
    if (!server_.listen(serverName())) {
        QLocalServer::removeServer(serverName());
        server_.listen(serverName());
    }
    connect(&server_, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* socket = server_.nextPendingConnection()) {
            connect(socket, &QLocalSocket::readyRead, socket, [this, socket] {
                if (socket->readAll().startsWith("reopen") && reopen_) reopen_();
                socket->disconnectFromServer();
            });
            connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        }
    });
    return Claim::first;
}
