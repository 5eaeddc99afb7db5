#pragma once
// A scratch data folder for the main window's benchmarks: settings (onboarding finished), a store whose
// tables `fill` filled straight in SQLite, and the services bundle over them, all removed afterwards.

#include <QApplication>
#include <QIcon>
#include <QLocale>

#include <benchmark/benchmark.h>

#include <filesystem>
#include <functional>
#include <memory>

#include "Base/TemporaryFiles.h"
#include "Quillet/Hub/HubServices.h"
#include "Quillet/Prefs/Prefs.h"
#include "Quillet/Store/Store.h"
#include "Quillet/Theme/Theme.h"

struct ScratchServices {
    std::filesystem::path dir;
    std::unique_ptr<Prefs> prefs;
    std::unique_ptr<Store> store;
    std::unique_ptr<HubServices> services;

    // `fill` gets the database file once the store has made its tables.
    ScratchServices(const char* prefix, const std::function<void(const std::filesystem::path&)>& fill) {
        dir = temporaryfiles::createPrivateFolder(prefix).value();
        prefs = std::make_unique<Prefs>(QString::fromStdString((dir / "Quillet.conf").string()));
        prefs->setOnboarded(true);
        { Store tables(dir / "data.sqlite"); }
        fill(dir / "data.sqlite");
        store = std::make_unique<Store>(dir / "data.sqlite");
        services = std::make_unique<HubServices>(*prefs, *store);
        services->appIcon = [](const std::optional<QString>&) { return std::optional<QIcon>(); };
        services->userFullName = [] { return QStringLiteral("Sam Rivers"); };
    }
    ~ScratchServices() {
        services.reset();
        store.reset();
        prefs.reset();
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
};

// The benchmarks' main: offscreen, US English, the theme installed.
inline int runBenchmarks(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QLocale::setDefault(QLocale(QStringLiteral("en_US")));
    QApplication app(argc, argv);
    Theme::install(app);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
