// SPDX-License-Identifier: BSD-3-Clause
#include "framework/settings.h"

#include "messagecapture.h"

#include <QTemporaryDir>
#include <QtTest>

#include <memory>

class SettingsTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();

    void groupKey_data();
    void groupKey();
    void registerDirectoryWritesThreeKeys();
    void storedValueWins_data();
    void storedValueWins();
    void registeringAtAnotherLevelAddsNothing();
    void mixedLevelsKeepTheFirstAndLogOnce();
    void prefixMatchesText_data();
    void prefixMatchesText();
    void unknownLevelNameReadsAsInvalid();
    void subscribersHearChanges();

private:
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<Settings> m_settings;
};

void SettingsTest::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    m_settings = std::make_unique<Settings>(m_dir->filePath("settings.ini"), QSettings::IniFormat);
}

void SettingsTest::groupKey_data()
{
    QTest::addColumn<unsigned>("level");
    QTest::addColumn<QString>("key");
    QTest::newRow("basic") << 0u << "Cache/directory/Basic";
    QTest::newRow("advanced") << 1u << "Cache/directory/Advanced";
    QTest::newRow("invalid") << 2u << "Cache/directory/-invalid-";
}

void SettingsTest::groupKey()
{
    QFETCH(unsigned, level);
    QFETCH(QString, key);
    QCOMPARE(Settings::groupKey(level, "Cache/directory"), key);
    QCOMPARE(Settings::accessLevels(), (QStringList{"Basic", "Advanced"}));
}

void SettingsTest::registerDirectoryWritesThreeKeys()
{
    m_settings->registerDirectory(0, "Cache/directory", "Cache directory", "/var/cache/x");
    QCOMPARE(m_settings->allKeys(),
             (QStringList{"Cache/directory/Basic/title", "Cache/directory/Basic/type",
                          "Cache/directory/Basic/value"}));
    QCOMPARE(m_settings->value("Cache/directory/Basic/type").toString(), QStringLiteral("directory"));
    QCOMPARE(m_settings->value("Cache/directory/Basic/title").toString(),
             QStringLiteral("Cache directory"));
    QCOMPARE(m_settings->propertyValue("Cache/directory").toString(), QStringLiteral("/var/cache/x"));

    const Settings::Property property = m_settings->readProperty("Cache/directory");
    QCOMPARE(property.second, 0u);
    QCOMPARE(property.first.keys(), (QStringList{"title", "type", "value"}));
}

void SettingsTest::storedValueWins_data()
{
    QTest::addColumn<QVariant>("stored");
    QTest::addColumn<QString>("expected");
    QTest::newRow("stored text") << QVariant("/mine") << "/mine";
    QTest::newRow("stored null") << QVariant() << "/default";
}

void SettingsTest::storedValueWins()
{
    QFETCH(QVariant, stored);
    QFETCH(QString, expected);

    m_settings->setValue("Cache/directory/Basic/value", stored);
    m_settings->registerDirectory(0, "Cache/directory", "Cache directory", "/default");
    QCOMPARE(m_settings->propertyValue("Cache/directory").toString(), expected);
    QCOMPARE(m_settings->value("Cache/directory/Basic/type").toString(), QStringLiteral("directory"));
}

void SettingsTest::registeringAtAnotherLevelAddsNothing()
{
    m_settings->registerDirectory(0, "Cache/directory", "Cache directory", "/first");
    m_settings->registerDirectory(1, "Cache/directory", "Other title", "/second");
    QCOMPARE(m_settings->allKeys().filter("Advanced"), QStringList());
    QCOMPARE(m_settings->readProperty("Cache/directory").second, 0u);
    QCOMPARE(m_settings->propertyValue("Cache/directory").toString(), QStringLiteral("/first"));
}

void SettingsTest::mixedLevelsKeepTheFirstAndLogOnce()
{
    m_settings->setValue("A/b/Basic/value", 1);
    m_settings->setValue("A/b/Advanced/title", "t");
    const QString firstKey = m_settings->allKeys().first();
    const unsigned firstLevel = firstKey.contains("Basic") ? 0u : 1u;

    MessageCapture capture;
    const Settings::Property property = m_settings->readProperty("A/b");
    QCOMPARE(property.first.value("value").toInt(), 1);
    QCOMPARE(property.first.value("title").toString(), QStringLiteral("t"));
    QCOMPARE(property.second, firstLevel);

    const QStringList logged = capture.matching("Some of the properties has the same prepex");
    QCOMPARE(logged.size(), 1);
    QVERIFY2(logged.first().contains("different access levels. One of them is: ")
                 && logged.first().contains("with prepex \"A/b\""),
             qPrintable(logged.first()));
}

void SettingsTest::prefixMatchesText_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<bool>("matched");
    QTest::newRow("own field") << "A/b/Basic/value" << true;
    QTest::newRow("longer section, same text") << "A/bc/Basic/value" << true;
    QTest::newRow("three slashes after prefix") << "A/b/x/Basic/value" << false;
    QTest::newRow("other prefix") << "A/c/Basic/value" << false;
    QTest::newRow("letter case") << "a/b/Basic/value" << false;
}

void SettingsTest::prefixMatchesText()
{
    QFETCH(QString, key);
    QFETCH(bool, matched);
    m_settings->setValue(key, 42);
    const Settings::Property property = m_settings->readProperty("A/b");
    QCOMPARE(property.first.contains("value"), matched);
    QCOMPARE(property.second, matched ? 0u : 2u);
}

void SettingsTest::unknownLevelNameReadsAsInvalid()
{
    m_settings->setValue("P/Expert/value", 3);
    const Settings::Property property = m_settings->readProperty("P");
    QCOMPARE(property.first.value("value").toInt(), 3);
    QCOMPARE(property.second, 2u);
}

void SettingsTest::subscribersHearChanges()
{
    m_settings->registerDirectory(0, "Cache/directory", "Cache directory", "/old");
    QStringList heard;
    m_settings->subscribe("Cache/directory", [&](const QVariant &v) { heard << "first " + v.toString(); });
    m_settings->subscribe("Cache/directory", [&](const QVariant &v) { heard << "second " + v.toString(); });
    m_settings->subscribe("Other", [&](const QVariant &) { heard << "other"; });

    m_settings->setPropertyValue("Cache/directory", "/new");
    QCOMPARE(heard, (QStringList{"first /new", "second /new"}));
    QCOMPARE(m_settings->propertyValue("Cache/directory").toString(), QStringLiteral("/new"));
    QCOMPARE(m_settings->allKeys().size(), 3);
}

QTEST_GUILESS_MAIN(SettingsTest)
#include "settingstest.moc"
