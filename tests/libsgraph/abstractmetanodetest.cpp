// SPDX-License-Identifier: BSD-3-Clause
#include "libsgraph/abstractmetanode.h"
#include "libsgraph/node.h"
#include "libsgraph/registernode.h"

#include <QtTest>

#include <iostream>
#include <sstream>

namespace {

class RedNode : public libsgraph::Node
{
public:
    bool processEvents(bool) override { return false; }
};

class BlueNode : public libsgraph::Node
{
public:
    bool processEvents(bool) override { return false; }
};

// Redirects std::clog into a string for as long as it lives.
class ClogCapture
{
public:
    // The initializer reads m_buffer, which is safe only because m_buffer is declared before
    // m_previous and so is constructed first; the destructor puts the saved buffer back, so every
    // capture must outlive the registrations whose log lines it is meant to hold.
    ClogCapture() : m_previous(std::clog.rdbuf(m_buffer.rdbuf())) {}
    ~ClogCapture() { std::clog.rdbuf(m_previous); }
    QString text() const { return QString::fromStdString(m_buffer.str()); }

private:
    std::ostringstream m_buffer;
    std::streambuf *m_previous;
};

// The pointer is only compared, never dereferenced, so any distinct integer such as 8 gives a
// toolkit value that can be recognised in a registry record.
Toolkit *fakeToolkit(quintptr value)
{
    return reinterpret_cast<Toolkit *>(value);
}

// Whether the record's factory makes nodes of type T.
template <class T>
bool createsA(const libsgraph::FactoryInfo &info)
{
    QScopedPointer<libsgraph::Node> node(info.factory->create());
    return dynamic_cast<T *>(node.data()) != nullptr;
}

} // namespace

using libsgraph::AbstractMetaNode;
using libsgraph::FactoryInfo;
using libsgraph::registerNode;

class AbstractMetaNodeTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Runs before every test and empties the shared singleton, so the counts below start from zero
    // whatever earlier tests registered.
    void init() { AbstractMetaNode::instance().clear(); }

    void defaultRecordIsEmpty();
    void keepsRegistrationOrder();
    void firstRegistrationWins();
    void logsEveryRegistration();
    void typeNamesAreCaseSensitive();
    void clearKeepsEmptyItem();
    void factoryCreatesDistinctNodes();
};

void AbstractMetaNodeTest::defaultRecordIsEmpty()
{
    // A default-constructed record has all four strings empty and both pointers null.
    const FactoryInfo info;
    QVERIFY(info.typeName.isEmpty() && info.toolkitName.isEmpty());
    QVERIFY(info.title.isEmpty() && info.description.isEmpty());
    QCOMPARE(info.factory, nullptr);
    QCOMPARE(info.toolkit, nullptr);
}

void AbstractMetaNodeTest::keepsRegistrationOrder()
{
    ClogCapture capture;
    // Registration happens in the constructor, and the registry keeps construction order: index 0
    // is RedNode and index 1 is BlueNode. The toolkit pointer comes back unchanged.
    auto *red = new registerNode<RedNode>("RedNode", "Tk", "Red", "Makes red.", fakeToolkit(8));
    auto *blue = new registerNode<BlueNode>("BlueNode", "Tk", "Blue", "Makes blue.", nullptr);

    AbstractMetaNode &registry = AbstractMetaNode::instance();
    QCOMPARE(registry.count(), 2);
    const FactoryInfo first = registry.at(0);
    QCOMPARE(first.typeName, QStringLiteral("RedNode"));
    QCOMPARE(first.toolkitName, QStringLiteral("Tk"));
    QCOMPARE(first.title, QStringLiteral("Red"));
    QCOMPARE(first.description, QStringLiteral("Makes red."));
    QCOMPARE(first.toolkit, fakeToolkit(8));
    QVERIFY(createsA<RedNode>(first));
    QCOMPARE(registry.at(1).typeName, QStringLiteral("BlueNode"));
    QVERIFY(createsA<BlueNode>(registry.at(1)));
    // The registering objects are deleted only after every read of the registry records.
    delete red;
    delete blue;
}

void AbstractMetaNodeTest::firstRegistrationWins()
{
    ClogCapture capture;
    registerNode<RedNode> first("RedNode", "Tk", "Red", "First.", nullptr);
    // This uses the same type name with a different class and texts, yet the count stays 1 and the
    // factory still makes RedNode: a later duplicate never replaces the stored record.
    registerNode<BlueNode> second("RedNode", "Other", "Not red", "Second.", nullptr);

    AbstractMetaNode &registry = AbstractMetaNode::instance();
    QCOMPARE(registry.count(), 1);
    const FactoryInfo kept = registry.at(0);
    QCOMPARE(kept.title, QStringLiteral("Red"));
    QCOMPARE(kept.description, QStringLiteral("First."));
    QVERIFY(createsA<RedNode>(kept));
}

void AbstractMetaNodeTest::logsEveryRegistration()
{
    ClogCapture capture;
    // Each construction writes one clog line, including the duplicate that is not stored. The
    // non-ASCII name must survive the round trip through UTF-8.
    registerNode<RedNode> first("RedNode", "Tk", "Red", "First.", nullptr);
    registerNode<RedNode> again("RedNode", "Tk", "Red", "Again.", nullptr);
    registerNode<BlueNode> blue(QString::fromUtf8("Blü"), "Tk", "Blue", "", nullptr);

    QCOMPARE(capture.text(), QString::fromUtf8("Registering type 'RedNode'\n"
                                               "Registering type 'RedNode'\n"
                                               "Registering type 'Blü'\n"));
}

void AbstractMetaNodeTest::typeNamesAreCaseSensitive()
{
    ClogCapture capture;
    // Names are compared case-sensitively, so "rednode" and "RedNode" give two records.
    registerNode<RedNode> lower("rednode", "Tk", "lower", "", nullptr);
    registerNode<RedNode> upper("RedNode", "Tk", "upper", "", nullptr);
    QCOMPARE(AbstractMetaNode::instance().count(), 2);
}

void AbstractMetaNodeTest::clearKeepsEmptyItem()
{
    ClogCapture capture;
    registerNode<RedNode> red("RedNode", "Tk", "Red", "", nullptr);
    AbstractMetaNode &registry = AbstractMetaNode::instance();
    // After clear(), emptyItem() still gives a record with an empty type name and a null factory.
    registry.clear();
    QCOMPARE(registry.count(), 0);
    QVERIFY(registry.emptyItem().typeName.isEmpty());
    QCOMPARE(registry.emptyItem().factory, nullptr);

    // After clear() the same name can be registered again.
    registerNode<BlueNode> blue("RedNode", "Tk", "Blue now", "", nullptr);
    // Once the list is cleared, a name that was taken before can be registered by a new class.
    QCOMPARE(registry.count(), 1);
    QCOMPARE(registry.at(0).title, QStringLiteral("Blue now"));
}

void AbstractMetaNodeTest::factoryCreatesDistinctNodes()
{
    ClogCapture capture;
    registerNode<BlueNode> blue("BlueNode", "Tk", "Blue", "", nullptr);
    libsgraph::AbstractNodeFactory *factory = AbstractMetaNode::instance().at(0).factory;

    // Each create() call returns a new parentless node, which the scoped pointers then own and
    // delete.
    QScopedPointer<libsgraph::Node> a(factory->create());
    QScopedPointer<libsgraph::Node> b(factory->create());
    QVERIFY(a && b);
    QVERIFY(a.data() != b.data());
    QVERIFY(dynamic_cast<BlueNode *>(a.data()));
    QCOMPARE(a->parent(), nullptr);
}

// Runs the test with a QCoreApplication only, with no GUI.
QTEST_GUILESS_MAIN(AbstractMetaNodeTest)
#include "abstractmetanodetest.moc"
