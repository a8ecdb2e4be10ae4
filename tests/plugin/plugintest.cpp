// SPDX-License-Identifier: BSD-3-Clause
// Loads the built plug-in the way a host does and drives it only through the
// interfaces a host has: Toolkit, the registry records, libsgraph::Node, the
// service container and signature strings.

#include "data/matrixcache.h"
#include "data/scopedmapping.h"
#include "framework/iuserinteractor.h"
#include "framework/settings.h"
#include "libsgraph/abstractnodefactory.h"
#include "libsgraph/node.h"
#include "libsgraph/nodeconnection.h"
#include "plugin/toolkit.h"

#include <QPluginLoader>
#include <QTemporaryDir>
#include <QtTest>

#include <cmath>
#include <iostream>
#include <sstream>

using libsgraph::Node;
using libsgraph::NodeConnection;

// Stands for the upstream node that feeds a dataset into the graph.
class SourceNode : public Node
{
    Q_OBJECT

public:
    // processEvents reports success and does nothing else. SourceNode is needed only as a concrete
    // Node, so the test can emit outputData by hand and route it through the same connection
    // strings a host would use.
    bool processEvents(bool) override { return true; }

Q_SIGNALS:
    // moc generates the body of this signal. Its signature must match the "2outputData(Matrix)"
    // text in the edges, or QObject::connect finds no signal and the connection check fails.
    void outputData(Matrix);
};

// Gives a positive answer to every question a node asks through IUserInteractor, so a graph run
// never waits on a person.
class Yes : public IUserInteractor
{
public:
    bool question(const QString &, const QString &) override { return true; }
};

// Qt Test runs the private slots in declaration order against the one plug-in instance loaded in
// initTestCase. graphRunsCalculateIntoPredict calls registerNodes itself rather than relying on
// the records left by registerNodesTwice.
class PluginTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void metadata();
    void instanceAndCasts();
    void identityAndAvailability();
    void registerNodesTwice();
    void graphRunsCalculateIntoPredict();

private:
    // qobject_cast yields null if the plug-in's root object is not a Toolkit. The tests that use
    // this helper rely on instanceAndCasts having shown that the cast works.
    Toolkit *toolkit() { return qobject_cast<Toolkit *>(m_loader.instance()); }
    QPluginLoader m_loader;
};

void PluginTest::initTestCase()
{
    // CHEMTK_PLUGIN_PATH must be defined by the build and name the built plug-in, so the test
    // loads the same binary a host would.
    m_loader.setFileName(QStringLiteral(CHEMTK_PLUGIN_PATH));
    // If loading fails, initTestCase fails and Qt Test skips every other case. errorString carries
    // the loader's reason into the failure message.
    QVERIFY2(m_loader.load(), qPrintable(m_loader.errorString()));
}

void PluginTest::metadata()
{
    // The block Q_PLUGIN_METADATA writes (CBOR in Qt 5.15): it leaves out an
    // empty "MetaData" object and adds the build's architecture requirements.
    const QJsonObject metaData = m_loader.metaData();
    // QJsonObject::keys returns the keys sorted, so this list is alphabetical rather than in the
    // order the macro wrote them. It also proves that no "MetaData" key is present.
    QCOMPARE(metaData.keys(), (QStringList{"IID", "archreq", "className", "debug", "version"}));
    QCOMPARE(metaData.value("IID").toString(), QStringLiteral("quarvelon.toolkit"));
    QCOMPARE(metaData.value("className").toString(), QStringLiteral("ToolkitChemometrics"));
    // A missing key gives an undefined value whose toObject is empty, so this check passes whether
    // the block is absent or empty.
    QVERIFY(metaData.value("MetaData").toObject().isEmpty());
#ifdef QT_NO_DEBUG
    // The debug flag follows the build configuration of the test, which must match the plug-in's,
    // or this comparison fails.
    QCOMPARE(metaData.value("debug").toBool(), false);
#else
    QCOMPARE(metaData.value("debug").toBool(), true);
#endif
    // The macro records the Qt version without its patch level.
    QCOMPARE(metaData.value("version").toInt(), QT_VERSION & 0xffff00);
}

void PluginTest::instanceAndCasts()
{
    // The first call to instance creates the root object. Later calls return the same pointer,
    // which the next comparison checks.
    QObject *instance = m_loader.instance();
    QVERIFY(instance);
    QCOMPARE(m_loader.instance(), instance); // one object
    QCOMPARE(QString(instance->metaObject()->className()), QStringLiteral("ToolkitChemometrics"));
    // Casting by the interface ID and by the interface class name must reach the same Toolkit
    // subobject. Under multiple inheritance that subobject may sit at a different address from the
    // QObject.
    QCOMPARE(instance->qt_metacast("quarvelon.toolkit"), instance->qt_metacast("Toolkit"));
    // Casting by the object's own class name returns the object's own address.
    QCOMPARE(instance->qt_metacast("ToolkitChemometrics"), static_cast<void *>(instance));
    QVERIFY(qobject_cast<Toolkit *>(instance));
    // A name the object does not implement yields null rather than some other pointer.
    QCOMPARE(instance->qt_metacast("Something"), nullptr);
}

void PluginTest::identityAndAvailability()
{
    Toolkit *kit = toolkit();
    // These identity values are fixed. The version string "201902.00" and the number 20190200
    // encode the same version, and both are checked so they cannot drift apart.
    QCOMPARE(kit->id(), 3);
    QCOMPARE(kit->name(), QStringLiteral("ToolkitChemometrics"));
    QCOMPARE(kit->versionString(), QStringLiteral("201902.00"));
    QCOMPARE(kit->versionNumber(), 20190200);

    // The spy is attached before the three calls, so it sees every emission they cause.
    QSignalSpy spy(kit, &Toolkit::availableChanged);
    // Only a real change emits. The instance starts unavailable here, so false emits nothing, the
    // first true emits once and the repeated true emits nothing. That makes one emission, carrying
    // true.
    kit->setAvailable(false);
    kit->setAvailable(true);
    kit->setAvailable(true);
    QCOMPARE(spy.count(), 1);
    QCOMPARE(spy.at(0).at(0).toBool(), true);
    QVERIFY(kit->isAvailable());
}

void PluginTest::registerNodesTwice()
{
    Toolkit *kit = toolkit();
    std::ostringstream log;
    // registerNodes writes its messages to std::clog, captured here. The buffer is put back before
    // any QCOMPARE can return early, so clog never points into the destroyed local stream.
    std::streambuf *previous = std::clog.rdbuf(log.rdbuf());
    kit->registerNodes();
    // This is a snapshot of the first registration. Its factory pointers are compared with, and
    // used after, the second call.
    const QList<libsgraph::FactoryInfo> first = kit->factories();
    // A second registration replaces the records instead of appending. The list still holds 15
    // entries, while the log shows both passes.
    kit->registerNodes();
    std::clog.rdbuf(previous);

    // factories hands back a copy, so records and first are independent lists even though both
    // came from the same kit.
    const QList<libsgraph::FactoryInfo> records = kit->factories();
    // The seed's two nodes first, in their order, then the diagnostics and
    // the preprocessing, validation, SIMCA, PLS, the split of spectra into
    // calibration and test sets, and PLS-DA.
    QCOMPARE(records.size(), 15);
    // A few positions beyond the first two are spot-checked by type name. The full order is pinned
    // down by the log comparison below.
    QCOMPARE(records.at(12).typeName, QStringLiteral("SplitNode"));
    QCOMPARE(records.last().typeName, QStringLiteral("PLSDAClassifyNode"));
    QCOMPARE(records.at(0).typeName, QStringLiteral("PCANode"));
    QCOMPARE(records.at(0).title, QStringLiteral("Calculate PCA"));
    QCOMPARE(records.at(0).description, QStringLiteral("Perform Principal Component Analysis."));
    QCOMPARE(records.at(1).typeName, QStringLiteral("PCAPredictNode"));
    QCOMPARE(records.at(1).title, QStringLiteral("Predict PCA"));
    QCOMPARE(records.at(1).description, QStringLiteral("Calculate scores in known PC space."));
    QCOMPARE(records.at(1).toolkitName, QStringLiteral("ToolkitChemometrics"));
    // Each record points back at the kit that registered it and carries its name.
    QCOMPARE(records.at(1).toolkit, kit);
    // The factories are compared by pointer. After the second call they must be new objects, not
    // the first call's reused.
    QVERIFY(records.at(0).factory != first.at(0).factory); // the second call's factories
    QCOMPARE(records.at(2).typeName, QStringLiteral("PCALimitsNode"));
    QCOMPARE(records.at(2).title, QStringLiteral("PCA Limits"));
    QCOMPARE(records.at(3).typeName, QStringLiteral("PCADiagnosticsNode"));
    QCOMPARE(records.at(3).title, QStringLiteral("PCA Diagnostics"));
    QCOMPARE(records.at(4).title, QStringLiteral("Preprocess"));
    QCOMPARE(records.at(5).title, QStringLiteral("Apply Preprocessing"));
    QCOMPARE(records.at(6).title, QStringLiteral("PCA Contributions"));
    QCOMPARE(records.at(7).title, QStringLiteral("PCA Validation"));
    QCOMPARE(records.at(8).title, QStringLiteral("SIMCA Train"));
    QCOMPARE(records.at(9).title, QStringLiteral("SIMCA Classify"));
    QCOMPARE(records.at(10).title, QStringLiteral("PLS Calibrate"));
    QCOMPARE(records.at(11).title, QStringLiteral("PLS Predict"));
    // Each registerNodes call logs one line per type in registration order. The expected text
    // therefore appears twice, once per call.
    QCOMPARE(QString::fromStdString(log.str()),
             QStringLiteral("Registering type 'PCANode'\nRegistering type 'PCAPredictNode'\n"
                            "Registering type 'PCALimitsNode'\nRegistering type 'PCADiagnosticsNode'\n"
                            "Registering type 'PreprocessNode'\nRegistering type 'ApplyPreprocessingNode'\n"
                            "Registering type 'PCAContributionsNode'\nRegistering type 'PCAValidationNode'\n"
                            "Registering type 'SIMCATrainNode'\nRegistering type 'SIMCAClassifyNode'\n"
                            "Registering type 'PLSCalibrateNode'\nRegistering type 'PLSPredictNode'\n"
                            "Registering type 'SplitNode'\nRegistering type 'PLSDATrainNode'\n"
                            "Registering type 'PLSDAClassifyNode'\n")
                 .repeated(2));

    // The earlier factories still work for the host's earlier copies.
    QScopedPointer<Node> old(first.at(1).factory->create());
    // A factory from the first call still creates its node type after the second registration, so
    // the first registration's objects are still alive.
    QCOMPARE(QString(old->metaObject()->className()), QStringLiteral("PCAPredictNode"));
    // Each create call builds a separate node. QScopedPointer owns and deletes each one at the end
    // of the test.
    QScopedPointer<Node> a(records.at(0).factory->create());
    QScopedPointer<Node> b(records.at(0).factory->create());
    QVERIFY(a.data() != b.data());
    QCOMPARE(QString(a->metaObject()->className()), QStringLiteral("PCANode"));
}

void PluginTest::graphRunsCalculateIntoPredict()
{
    // QTemporaryDir removes the settings file, the cache directory and the data file on
    // destruction. The run writes nothing outside it.
    QTemporaryDir dir;
    Settings settings(dir.filePath("settings.ini"), QSettings::IniFormat);
    // This points MatrixCache's directory setting into the temporary directory before the cache
    // and nodes read it.
    settings.setValue("Cache/directory/Basic/value", dir.filePath("cache"));
    // The container holds pointers to these stack objects. They are declared before the nodes, so
    // they are destroyed after the nodes that use them.
    DIContainer container;
    MatrixCache cache(&container);
    Yes user;
    container.bind<MatrixCache>(&cache);
    container.bind<Settings>(&settings);
    container.bind<IUserInteractor>(&user);

    Toolkit *kit = toolkit();
    kit->registerNodes();
    const QList<libsgraph::FactoryInfo> records = kit->factories();
    // Positions 0 and 1 are the calculate and predict nodes, as registerNodesTwice shows.
    QScopedPointer<Node> calculate(records.at(0).factory->create());
    QScopedPointer<Node> predict(records.at(1).factory->create());
    SourceNode source;
    // Every node, the source included, gets the injector before any connection is made or data
    // flows.
    for (Node *node : {calculate.data(), predict.data(), static_cast<Node *>(&source)})
        node->setDependencyInjector(&container);
    // This sets the predict node's "components" value to 3. The three score columns expected
    // below, PC1_score to PC3_score, follow from it.
    predict->valueChanged("components", 3);

    // Edges as a host makes them.
    NodeConnection edges[] = {
        {&source, "2outputData(Matrix)", calculate.data(), "1input(Matrix)"},
        {calculate.data(), "2outputLoadings(Matrix)", predict.data(), "1inputModel(Matrix)"},
        {&source, "2outputData(Matrix)", predict.data(), "1inputData(Matrix)"},
    };
    // In the signatures, the leading "2" and "1" are the encodings Qt's SIGNAL and SLOT macros
    // produce, so the strings go straight into QObject::connect. The steps per edge are: the
    // target approves, both ends record the edge, then the Qt connection is made.
    for (NodeConnection &edge : edges) {
        QVERIFY(edge.target->acceptsConnection(&edge));
        edge.source->addConnection(&edge);
        edge.target->addConnection(&edge);
        // toLatin1 returns a temporary that lives until the end of the full expression, so
        // constData stays valid for the duration of connect.
        QVERIFY(QObject::connect(edge.source, edge.signal.toLatin1().constData(), edge.target,
                                 edge.slot.toLatin1().constData()));
    }
    // This edge goes to an input that is already occupied. It is only offered to acceptsConnection
    // and never added.
    NodeConnection second{&source, "2outputData(Matrix)", calculate.data(), "1input(Matrix)"};
    QVERIFY(!calculate->acceptsConnection(&second)); // one connection per input

    // The spies name their signals by string, because the node classes are reached only through
    // their meta-objects here.
    QSignalSpy scoredData(calculate.data(), SIGNAL(outputData(Matrix)));
    QSignalSpy predicted(predict.data(), SIGNAL(output(Matrix)));
    QSignalSpy errors(predict.data(), SIGNAL(error(QString)));

    // The data has 30 samples of 12 wavelengths each.
    const quint64 n = 30, d = 12;
    // The Matrix is backed by a file in the temporary directory, opened for writing so its rows
    // can be filled in place.
    Matrix data(dir.filePath("data.qvi"), DataFile::ReadWrite);
    data->setWavelengths(d);
    data->setSamples(n);
    for (quint64 r = 0; r < n; ++r) {
        // The mapping gives write access to row r through row[i] while it lives and is released
        // each pass. Samples fall into four shapes by r % 4, each shifted by 0.1 r. For example, r
        // = 5 gives cos(0.4 i) + 0.5.
        const ScopedMapping row(data, 0, r);
        for (quint64 i = 0; i < d; ++i)
            row[i] = float(std::cos(0.4 * i * (r % 4)) + 0.1 * r);
    }
    // The data is saved before it is emitted, so the nodes read complete contents.
    data->save();

    // Both receiving nodes are told a computation has begun before the data arrives.
    for (Node *node : {calculate.data(), predict.data()})
        node->computationStarted();
    // One emission reaches calculate's input and predict's data input through the two connections.
    // Predict also waits for the loadings from calculate.
    Q_EMIT source.outputData(data);
    // QTRY polls while running the event loop, for up to 20 s, so results delivered from other
    // threads have time to arrive.
    QTRY_COMPARE_WITH_TIMEOUT(predicted.count(), 1, 20000);
    QCOMPARE(errors.count(), 0);
    QCOMPARE(scoredData.count(), 1);

    // The Matrix values are taken out of the spies' recorded signal arguments.
    const Matrix pcaScored = scoredData.at(0).at(0).value<Matrix>();
    const Matrix predictedScored = predicted.at(0).at(0).value<Matrix>();
    QCOMPARE(predictedScored->metadata().keys(), (QStringList{"PC1_score", "PC2_score", "PC3_score"}));
    for (quint64 r = 0; r < n; ++r) {
        for (int c = 1; c <= 3; ++c) {
            const QString column = QStringLiteral("PC%1_score").arg(c);
            // Projecting the training data onto its own loadings must reproduce the scores from
            // calculate, to an absolute 1e-4 per value.
            QVERIFY(std::abs(predictedScored->metadataValue(int(r), column).toDouble()
                             - pcaScored->metadataValue(int(r), column).toDouble())
                    < 1e-4);
        }
    }
    // The model input now holds what the upstream node emitted last.
    QVERIFY(predict->isConnected("1inputModel( Matrix )"));
    // This waits for any work still queued on the global pool, so none of it runs after the nodes
    // and the temporary directory are destroyed.
    QThreadPool::globalInstance()->waitForDone();
}

QTEST_GUILESS_MAIN(PluginTest)
#include "plugintest.moc"
