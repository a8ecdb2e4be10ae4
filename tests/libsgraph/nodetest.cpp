// SPDX-License-Identifier: BSD-3-Clause
#include "libsgraph/node.h"
#include "libsgraph/nodeconnection.h"

#include <QtTest>

using libsgraph::Node;
using libsgraph::NodeConnection;
using libsgraph::PortGroup;

// A node with ports of its own on top of inherited ones, and methods whose
// names only look like ports.
class BaseTestNode : public Node
{
    Q_OBJECT

public:
    // Returns true only while running and enabled, so stopAndDisable can observe the disabled flag
    // through processEvents.
    bool processEvents(bool) override { return isRunning() && !isDisabled(); }

Q_SIGNALS:
    // These declarations give one input and one output that subclasses inherit, so the port lists
    // can be checked for inherited entries.
    void outputBase(QString);

public Q_SLOTS:
    void inputBase(QString) {}
};

// Adds ports of its own, plus two guessed* methods that portsComeFromRunTimeMetaObject shows are
// left out of inputs() and outputs().
class DerivedTestNode : public BaseTestNode
{
    Q_OBJECT

Q_SIGNALS:
    void output(QString);
    void guessedOutputHeader(QString);

public Q_SLOTS:
    void inputData(QString) {}
    void inputModel(QString) {}
    void guessedInputHeader(QString) {}
};

// A node whose ports are shown in two groups.
class GroupedTestNode : public DerivedTestNode
{
    Q_OBJECT

public:
    // Builds two groups of one input each, with no outputs. The inherited inputBase is in neither
    // group, and acceptsConnection refuses it for that reason.
    QVector<PortGroup> portGroups() override
    {
        PortGroup data;
        data.inputs = QStringList{QStringLiteral("1inputData(QString)")};
        PortGroup model;
        model.inputs = QStringList{QStringLiteral("1inputModel(QString)")};
        return {data, model};
    }
};

class NodeTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void metaObjectHasTheHostsSignalsAndSlots();
    void portsComeFromRunTimeMetaObject();
    void basePortGroupHoldsAllPorts();
    void acceptsConnection_data();
    void acceptsConnection();
    void isConnectedNormalisesSignature_data();
    void isConnectedNormalisesSignature();
    void connectionListHasNoDuplicates();
    void freshNodeIsIdleAndFinished();
    void progressThreshold_data();
    void progressThreshold();
    void computationStartedAlwaysAnnouncesZero();
    void stopAndDisable();
};

void NodeTest::metaObjectHasTheHostsSignalsAndSlots()
{
    // Hosts connect by these signatures, so their spelling and order matter.
    const QMetaObject &meta = Node::staticMetaObject;
    QCOMPARE(QString::fromLatin1(meta.className()), QStringLiteral("libsgraph::Node"));
    QStringList methods;
    for (int i = meta.methodOffset(); i < meta.methodCount(); ++i) {
        const QMetaMethod method = meta.method(i);
        methods << QString::number(method.methodType()) + QLatin1Char(' ')
                       + QString::fromLatin1(method.methodSignature());
    }
    const QStringList expected{
        "1 configurationChanged()",
        "1 valuesChanged(QString,QVariant,QVariant)",
        "1 error(QString)",
        "1 warning(QString)",
        "1 info(QString)",
        "1 progressChanged(double)",
        "1 show(QWidget*)",
        "1 notStarter()",
        "1 refreshRequest(Node*)",
        "1 dependencyInjectorChanged(DIContainer*)",
        "2 disable(bool)",
        "2 disable()",
        "2 enable(bool)",
        "2 enable()",
        "2 setEmitValueChanges(bool)",
        "2 process()",
        "2 valueChanged(QString,QVariant)",
        "2 computationStarted()",
        "2 setComputationProgress(double)",
        "2 stopComputation()",
        "2 processEvents(bool)",
        "2 processEvents()",
    };
    QCOMPARE(methods, expected);
    // Node declares no properties of its own.
    QCOMPARE(meta.propertyCount() - meta.propertyOffset(), 0);
}

void NodeTest::portsComeFromRunTimeMetaObject()
{
    DerivedTestNode node;
    // The lists come from the object's run-time meta-object, base-class methods first, so
    // DerivedTestNode's own ports follow inputBase and outputBase.
    QCOMPARE(node.inputs(), (QStringList{"1inputBase(QString)", "1inputData(QString)",
                                         "1inputModel(QString)"}));
    QCOMPARE(node.outputs(), (QStringList{"2outputBase(QString)", "2output(QString)"}));

    BaseTestNode base;
    QCOMPARE(base.inputs(), QStringList{"1inputBase(QString)"});
    QCOMPARE(base.outputs(), QStringList{"2outputBase(QString)"});
}

void NodeTest::basePortGroupHoldsAllPorts()
{
    DerivedTestNode node;
    // Without an override there is one group holding every input and output, with no per-port info
    // and no properties.
    const QVector<PortGroup> groups = node.portGroups();
    QCOMPARE(groups.size(), 1);
    QCOMPARE(groups.at(0).inputs, node.inputs());
    QCOMPARE(groups.at(0).outputs, node.outputs());
    QVERIFY(groups.at(0).inputInfo.isEmpty());
    QVERIFY(groups.at(0).outputInfo.isEmpty());
    QVERIFY(groups.at(0).properties.isEmpty());
}

void NodeTest::acceptsConnection_data()
{
    // selfLoop makes the target its own source. askSource asks the source node instead of the
    // target. alreadyConnected names an input that another edge occupies, and an empty value means
    // none.
    QTest::addColumn<QString>("slot");
    QTest::addColumn<bool>("selfLoop");
    QTest::addColumn<bool>("askSource");
    QTest::addColumn<QString>("alreadyConnected");
    QTest::addColumn<bool>("accepted");

    QTest::newRow("free input") << "1inputData(QString)" << false << false << QString() << true;
    QTest::newRow("input of a second group") << "1inputModel(QString)" << false << false
                                             << QString() << true;
    // An input takes one connection: a second edge into the occupied slot is refused, while an
    // edge into a different free input is accepted.
    QTest::newRow("input taken") << "1inputData(QString)" << false << false
                                 << "1inputData(QString)" << false;
    QTest::newRow("other input taken") << "1inputData(QString)" << false << false
                                       << "1inputModel(QString)" << true;
    QTest::newRow("inherited slot not in any group") << "1inputBase(QString)" << false << false
                                                     << QString() << false;
    QTest::newRow("not a port") << "1guessedInputHeader(QString)" << false << false << QString()
                                << false;
    // The slot text is not normalised here, unlike in isConnected, so blanks inside the
    // parentheses are enough to refuse.
    QTest::newRow("unnormalised slot text") << "1inputData( QString )" << false << false
                                            << QString() << false;
    QTest::newRow("self loop") << "1inputData(QString)" << true << false << QString() << false;
    // When the asked node is not the target, even an unknown slot is accepted: the port checks
    // apply only to the target.
    QTest::newRow("asked of the source") << "1anything(QString)" << false << true << QString()
                                         << true;
}

void NodeTest::acceptsConnection()
{
    QFETCH(QString, slot);
    QFETCH(bool, selfLoop);
    QFETCH(bool, askSource);
    QFETCH(QString, alreadyConnected);
    QFETCH(bool, accepted);

    GroupedTestNode target;
    DerivedTestNode source;
    DerivedTestNode otherSource;

    // The existing edge comes from a third node and is added only when the row names an occupied
    // input.
    NodeConnection existing{&otherSource, "2output(QString)", &target, alreadyConnected};
    if (!alreadyConnected.isEmpty())
        target.addConnection(&existing);

    NodeConnection edge{selfLoop ? static_cast<Node *>(&target) : &source, "2output(QString)",
                        &target, slot};
    // Selects which end answers: the target by default, or the source for the askSource row.
    Node &asked = askSource ? static_cast<Node &>(source) : static_cast<Node &>(target);
    QCOMPARE(asked.acceptsConnection(&edge), accepted);
}

void NodeTest::isConnectedNormalisesSignature_data()
{
    QTest::addColumn<QString>("asked");
    QTest::addColumn<bool>("connected");

    QTest::newRow("exact slot") << "1inputData(QString)" << true;
    // Blanks and const references are matched to the plain signature. The 1 or 2 prefix still has
    // to match, as the "signal string as slot" row shows.
    QTest::newRow("blanks around type") << "1inputData( QString )" << true;
    QTest::newRow("const reference") << "1inputData(const QString &)" << true;
    QTest::newRow("own signal") << "2output(QString)" << true;
    QTest::newRow("other slot") << "1inputModel(QString)" << false;
    QTest::newRow("signal string as slot") << "1output(QString)" << false;
    // Only this node's own end of each connection counts, so the signal of the upstream node is
    // not reported as connected.
    QTest::newRow("source's signal seen from target") << "2outputBase(QString)" << false;
}

void NodeTest::isConnectedNormalisesSignature()
{
    QFETCH(QString, asked);
    QFETCH(bool, connected);

    // node is the target of in and the source of out, so it has one connected slot and one
    // connected signal.
    DerivedTestNode upstream, node, downstream;
    // Into node: upstream's outputBase -> node's inputData.
    NodeConnection in{&upstream, "2outputBase(QString)", &node, "1inputData(QString)"};
    // Out of node: node's output -> downstream's inputModel.
    NodeConnection out{&node, "2output(QString)", &downstream, "1inputModel(QString)"};
    node.addConnection(&in);
    node.addConnection(&out);

    QCOMPARE(node.isConnected(asked), connected);
}

void NodeTest::connectionListHasNoDuplicates()
{
    DerivedTestNode a, b;
    NodeConnection first{&a, "2output(QString)", &b, "1inputData(QString)"};
    NodeConnection second{&a, "2outputBase(QString)", &b, "1inputModel(QString)"};
    NodeConnection stranger{&b, "2output(QString)", &a, "1inputData(QString)"};

    b.addConnection(&first);
    b.addConnection(&second);
    // Adding the same pointer again leaves the list unchanged, and insertion order is kept.
    b.addConnection(&first);
    QCOMPARE(b.connections(), (std::vector<NodeConnection *>{&first, &second}));

    // stranger was never added to b, so removing it is a no-op.
    b.removeConnection(&stranger);
    QCOMPARE(b.connections(), (std::vector<NodeConnection *>{&first, &second}));
    b.removeConnection(&first);
    QCOMPARE(b.connections(), (std::vector<NodeConnection *>{&second}));
    // After removal the slot is no longer reported as connected.
    QVERIFY(!b.isConnected("1inputData(QString)"));
}

void NodeTest::freshNodeIsIdleAndFinished()
{
    DerivedTestNode node;
    // A fresh node reports finished progress of 1.0, is neither running nor disabled, emits value
    // changes, and its process() returns false.
    QCOMPARE(node.computationProgress(), 1.0);
    QVERIFY(!node.isRunning());
    QVERIFY(!node.isDisabled());
    QVERIFY(node.emitValueChanges());
    QVERIFY(!node.process());
    QCOMPARE(node.dependencyInjector(), nullptr);
}

void NodeTest::progressThreshold_data()
{
    QTest::addColumn<double>("stored");
    QTest::addColumn<double>("reported");
    QTest::addColumn<bool>("emitted");
    QTest::addColumn<bool>("stillRunning");

    // A step of 0.00005 from the stored value is suppressed and 0.0002 is emitted, so the
    // threshold lies between the two in either direction.
    QTest::newRow("below threshold") << 0.5 << 0.50005 << false << true;
    QTest::newRow("above threshold") << 0.5 << 0.5002 << true << true;
    QTest::newRow("below threshold downwards") << 0.5 << 0.49995 << false << true;
    QTest::newRow("back to zero") << 0.5 << 0.0 << true << true;
    // Reaching 1.0 ends the run. Setting 1.0 when already at 1.0 emits nothing.
    QTest::newRow("finished") << 0.5 << 1.0 << true << false;
    QTest::newRow("finished again") << 1.0 << 1.0 << false << false;
    QTest::newRow("near finish stays running") << 0.99995 << 0.99999 << false << true;
}

void NodeTest::progressThreshold()
{
    QFETCH(double, stored);
    QFETCH(double, reported);
    QFETCH(bool, emitted);
    QFETCH(bool, stillRunning);

    DerivedTestNode node;
    // computationStarted() puts the node at progress 0 and running. The large step to the stored
    // value is then always emitted, and a stored value of 1.0 stops the run at this point.
    node.computationStarted();
    node.setComputationProgress(stored);
    QCOMPARE(node.computationProgress(), stored);
    QCOMPARE(node.isRunning(), stored != 1.0);

    QSignalSpy spy(&node, &Node::progressChanged);
    node.setComputationProgress(reported);

    QCOMPARE(spy.count(), emitted ? 1 : 0);
    if (emitted)
        QCOMPARE(spy.at(0).at(0).toDouble(), reported);
    // A suppressed step leaves the stored progress unchanged rather than taking the new value.
    QCOMPARE(node.computationProgress(), emitted ? reported : stored);
    QCOMPARE(node.isRunning(), stillRunning);
}

void NodeTest::computationStartedAlwaysAnnouncesZero()
{
    DerivedTestNode node;
    QSignalSpy spy(&node, &Node::progressChanged);
    node.computationStarted();
    QVERIFY(node.isRunning());
    // The second call emits 0 again even though progress is already 0, so the start announcement
    // bypasses the threshold.
    node.computationStarted();
    QCOMPARE(spy.count(), 2);
    QCOMPARE(spy.at(0).at(0).toDouble(), 0.0);
    QCOMPARE(spy.at(1).at(0).toDouble(), 0.0);
    QCOMPARE(node.computationProgress(), 0.0);
}

void NodeTest::stopAndDisable()
{
    DerivedTestNode node;
    QSignalSpy spy(&node, &Node::progressChanged);
    node.computationStarted();
    // processEvents reports true while the node is running and enabled.
    QVERIFY(node.processEvents(true));

    node.disable();
    QVERIFY(node.isDisabled());
    QVERIFY(node.isRunning()); // disabling does not stop by itself
    QVERIFY(!node.processEvents(true));
    node.enable();
    QVERIFY(node.processEvents(true));
    // enable(false) disables and disable(false) enables, so each call's argument inverts its
    // meaning.
    node.enable(false);
    QVERIFY(node.isDisabled());
    node.disable(false);
    QVERIFY(!node.isDisabled());

    // Through the meta-object too, as a host's signal would reach them.
    QVERIFY(QMetaObject::invokeMethod(&node, "disable"));
    QVERIFY(node.isDisabled());
    QVERIFY(QMetaObject::invokeMethod(&node, "enable"));
    QVERIFY(!node.isDisabled());

    // Stopping ends the run without emitting progress.
    node.stopComputation();
    QVERIFY(!node.isRunning());
    QCOMPARE(spy.count(), 1); // only the start; stopping and disabling emit nothing
}

QTEST_GUILESS_MAIN(NodeTest)
#include "nodetest.moc"
