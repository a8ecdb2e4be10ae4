// SPDX-License-Identifier: BSD-3-Clause
#include "framework/dicontainer.h"
#include "framework/iuserinteractor.h"

#include <QtTest>

#include <stdexcept>

namespace {

struct Greeter
{
    QString name = QStringLiteral("greeter");
};

class FakeInteractor : public IUserInteractor
{
public:
    bool question(const QString &, const QString &) override { return true; }
};

} // namespace

DI_INTERFACE(Greeter)

class DIContainerTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void unknownKeyThrowsWithItsText_data();
    void unknownKeyThrowsWithItsText();
    void entryWithoutServiceThrows();
    void createdEntryPointsBackToContainer();
    void typedLookupFindsBoundService();
    void typedLookupNeverInserts();
};

void DIContainerTest::unknownKeyThrowsWithItsText_data()
{
    QTest::addColumn<QString>("bound");
    QTest::addColumn<QString>("asked");

    QTest::newRow("empty container") << QString() << "class MatrixCache";
    QTest::newRow("case differs") << "class Settings" << "class settings";
    QTest::newRow("prefix of a key") << "class Settings" << "class Setting";
    QTest::newRow("trailing blank") << "class Settings" << "class Settings ";
}

void DIContainerTest::unknownKeyThrowsWithItsText()
{
    QFETCH(QString, bound);
    QFETCH(QString, asked);

    DIContainer container;
    int service = 0;
    if (!bound.isEmpty())
        container.entry(bound.toStdString(), true).service = &service;

    try {
        container.entry(asked.toStdString(), false);
        QFAIL("no exception");
    } catch (const std::runtime_error &e) {
        QCOMPARE(QString::fromStdString(e.what()),
                 "No interface '" + asked + "' was registered.");
    }
    // The failure inserted nothing.
    QVERIFY_EXCEPTION_THROWN(container.entry(asked.toStdString(), false), std::runtime_error);
}

void DIContainerTest::entryWithoutServiceThrows()
{
    DIContainer container;
    DIContainer::Entry &entry = container.entry("class MatrixCache", true);
    try {
        container.service(entry);
        QFAIL("no exception");
    } catch (const std::logic_error &e) {
        QCOMPARE(QString::fromStdString(e.what()), QStringLiteral("No service."));
    }
}

void DIContainerTest::createdEntryPointsBackToContainer()
{
    DIContainer container;
    DIContainer::Entry &created = container.entry("class Settings", true);
    QCOMPARE(created.container, &container);
    QCOMPARE(created.service, nullptr);
    // Asking again returns the same entry, not a new one.
    QCOMPARE(&container.entry("class Settings", true), &created);
    QCOMPARE(&container.entry("class Settings", false), &created);
}

void DIContainerTest::typedLookupFindsBoundService()
{
    DIContainer container;
    Greeter greeter;
    FakeInteractor interactor;
    container.bind<Greeter>(&greeter);
    container.bind<IUserInteractor>(&interactor);

    QCOMPARE(container.get<Greeter>(), &greeter);
    QCOMPARE(container.get<IUserInteractor>(), static_cast<IUserInteractor *>(&interactor));
    QCOMPARE(container.service(container.entry("class Greeter", false)),
             static_cast<void *>(&greeter));
}

void DIContainerTest::typedLookupNeverInserts()
{
    DIContainer container;
    try {
        container.get<IUserInteractor>();
        QFAIL("no exception");
    } catch (const std::runtime_error &e) {
        QCOMPARE(QString::fromStdString(e.what()),
                 QStringLiteral("No interface 'class IUserInteractor' was registered."));
    }
    QVERIFY_EXCEPTION_THROWN(container.entry("class IUserInteractor", false), std::runtime_error);
}

QTEST_GUILESS_MAIN(DIContainerTest)
#include "dicontainertest.moc"
