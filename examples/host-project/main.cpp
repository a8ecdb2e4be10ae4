// SPDX-License-Identifier: BSD-3-Clause
// A graph host in miniature: loads the installed toolkit plug-in with
// QPluginLoader, lists its node factories, and runs Calculate PCA on a small
// dataset, as a desktop host would.

#include "data/matrix.h"
#include "data/matrixcache.h"
#include "data/scopedmapping.h"
#include "framework/dicontainer.h"
#include "framework/iuserinteractor.h"
#include "framework/settings.h"
#include "libsgraph/factoryinfo.h"
#include "libsgraph/node.h"
#include "plugin/toolkit.h"

#include <QCoreApplication>
#include <QPluginLoader>
#include <QTemporaryDir>
#include <QThreadPool>

#include <cmath>
#include <cstdio>
#include <memory>

// Answers yes to every question put through IUserInteractor, with no prompt, since this host has
// no user to ask.
class Yes : public IUserInteractor
{
public:
    bool question(const QString &, const QString &) override { return true; }
};

// Receives what the node publishes.
class Receiver : public QObject
{
    Q_OBJECT

public:
    Matrix loadings;
    QStringList errors;

public Q_SLOTS:
    void takeLoadings(Matrix m) { loadings = m; }
    void takeError(QString text) { errors << text; }
};

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // The plug-in comes from the first command-line argument when one is given, otherwise from the
    // CHEMTK_PLUGIN_PATH value the program was built with.
    const QString path = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral(CHEMTK_PLUGIN_PATH);
    QPluginLoader loader(path);
    // qobject_cast yields null both when the library cannot be loaded and when its root object is
    // not a Toolkit; errorString() is what explains the failure.
    auto *toolkit = qobject_cast<Toolkit *>(loader.instance());
    if (!toolkit) {
        std::fprintf(stderr, "tinyhost: cannot load %s: %s\n", qPrintable(path), qPrintable(loader.errorString()));
        return 1;
    }
    // Registration runs before factories() is read, so the list printed and searched below is the
    // one it produced.
    toolkit->registerNodes();
    const QList<libsgraph::FactoryInfo> factories = toolkit->factories();
    libsgraph::AbstractNodeFactory *pcaFactory = nullptr;
    std::printf("%s %s\n", qPrintable(toolkit->name()), qPrintable(toolkit->versionString()));
    for (const libsgraph::FactoryInfo &info : factories) {
        std::printf("  %s \"%s\"\n", qPrintable(info.typeName), qPrintable(info.title));
        // The PCA factory is found by its type name alone; without a match the host returns 1
        // without a message.
        if (info.typeName == QLatin1String("PCANode"))
            pcaFactory = info.factory;
    }
    if (!pcaFactory)
        return 1;

    // Settings, cache and input all live in this temporary folder, which is deleted when dir goes
    // out of scope at the end of main.
    QTemporaryDir dir;
    Settings settings(dir.filePath("settings.ini"), QSettings::IniFormat);
    settings.setValue("Cache/directory/Basic/value", dir.filePath("cache"));
    DIContainer container;
    MatrixCache cache(&container);
    Yes user;
    // The container holds the addresses of these locals, so they must outlive the node; node is
    // declared after them and is reset explicitly before return.
    container.bind<Settings>(&settings);
    container.bind<MatrixCache>(&cache);
    container.bind<IUserInteractor>(&user);

    // 50 spectra of 6 wavelengths: two bands in varying amounts.
    Matrix input(dir.filePath("input.qvi"), DataFile::Overwrite);
    input->setWavelengths(6);
    input->setSamples(50);
    for (int i = 0; i < 6; ++i)
        input->calibration()[i] = float(900 + 10 * i);
    for (int r = 0; r < 50; ++r) {
        const ScopedMapping row(input, 0, quint64(r));
        for (int i = 0; i < 6; ++i)
            row[i] = float(std::sin(r * 0.7) * (i < 3 ? 1.0 : 0.2) + std::cos(r * 1.3) * 0.5 * i + 0.01 * ((r * 7 + i) % 5));
    }
    // Saved before the node is created and given the dataset.
    input->save();

    std::unique_ptr<libsgraph::Node> node(pcaFactory->create());
    node->setDependencyInjector(&container);
    Receiver receiver;
    // DirectConnection runs the slots in whatever thread emits, so the receiver's members are
    // written there. The SIGNAL and SLOT strings are matched only at run time.
    QObject::connect(node.get(), SIGNAL(outputLoadings(Matrix)), &receiver, SLOT(takeLoadings(Matrix)),
                     Qt::DirectConnection);
    QObject::connect(node.get(), SIGNAL(error(QString)), &receiver, SLOT(takeError(QString)), Qt::DirectConnection);
    node->computationStarted();
    QMetaObject::invokeMethod(node.get(), "input", Qt::DirectConnection, Q_ARG(Matrix, input));
    // Blocks until the global pool is idle, so whatever the node queued there has finished before
    // the receiver is read.
    QThreadPool::globalInstance()->waitForDone();
    // Fails when any error arrived or when no loadings did.
    if (!receiver.errors.isEmpty() || !receiver.loadings) {
        std::fprintf(stderr, "tinyhost: Calculate PCA failed: %s\n", qPrintable(receiver.errors.join("; ")));
        return 1;
    }
    std::printf("Calculate PCA: %llu components; eigenvalues", receiver.loadings->samples());
    for (quint64 c = 0; c < receiver.loadings->samples(); ++c)
        std::printf(" %.4g", receiver.loadings->metadataValue(int(c), "eigenvalue").toDouble());
    std::printf("\n");
    // The node is destroyed while the settings, cache and container it was given still exist.
    node.reset();
    return 0;
}

#include "main.moc"
