// SPDX-License-Identifier: BSD-3-Clause
#include "data/matrixcache.h"
#include "framework/settings.h"

#include "messagecapture.h"

#include <QDateTime>
#include <QJsonArray>
#include <QLockFile>
#include <QProcess>
#include <QStandardPaths>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>
#include <thread>
#include <stdexcept>

namespace {

// Writes a small dataset of samples x 2 whose intensities are all value.
Matrix makeDataset(const QString &name, quint64 samples, float value)
{
    // Opened ReadWrite so the shape can be set and rows written; the caller gets the writing
    // handle, and init drops it at once, which saves the metadata before the file is reopened
    // read-only.
    Matrix matrix(name, DataFile::ReadWrite);
    matrix->setWavelengths(2);
    matrix->setSamples(samples);
    // Each row is unmapped before the next one is mapped, so at most one row is mapped at a time.
    for (quint64 s = 0; s < samples; ++s) {
        float *row = matrix->map(0, s);
        row[0] = row[1] = value;
        matrix->unmap(row);
    }
    return matrix;
}

// A fill that writes one sample and counts its calls.
struct CountingFill
{
    // A pointer to the test's own counter, so every copy of the functor passed by value counts
    // into the same int.
    int *calls;
    void operator()(Matrix result) const
    {
        ++*calls;
        // The shape is set before mapping; the result is 1 sample of 2 wavelengths holding 7 and
        // 8, which tests read back as row[1] == 8.
        result->setWavelengths(2);
        result->setSamples(1);
        float *row = result->map(0, 0);
        row[0] = 7, row[1] = 8;
        result->unmap(row);
    }
};

// Returns once the clock shows a later millisecond, so that two uses are
// told apart by their times.
void nextMillisecond()
{
    // Busy-waits rather than sleeping, so it returns as soon as the millisecond changes.
    const qint64 start = QDateTime::currentMSecsSinceEpoch();
    while (QDateTime::currentMSecsSinceEpoch() == start) {
    }
}

// A missing file gives no bytes, and fromJson on no bytes yields an empty object, so callers see
// an object without members rather than a failure.
QJsonObject readJson(const QString &fileName)
{
    QFile file(fileName);
    file.open(QIODevice::ReadOnly);
    return QJsonDocument::fromJson(file.readAll()).object();
}

// QVERIFY in a helper records the failure and returns from the helper only; the calling test goes
// on.
void writeJson(const QString &fileName, const QJsonObject &object)
{
    QFile file(fileName);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(QJsonDocument(object).toJson());
}

// The lock file a writer that died leaves behind: a QLockFile's own content,
// naming a process that has ended.
void writeDeadLock(const QString &fileName)
{
    // A short-lived process is started and reaped, so its pid names a process that has already
    // ended.
    QProcess ended;
    ended.start("true", QStringList());
    QVERIFY(ended.waitForStarted());
    const QByteArray pid = QByteArray::number(ended.processId());
    QVERIFY(ended.waitForFinished());

    // A real QLockFile is taken on a scratch path only to get the content it writes; leaving the
    // block unlocks it and removes the scratch file.
    const QString scratch = fileName + ".scratch";
    QByteArray content;
    {
        QLockFile live(scratch);
        QVERIFY(live.tryLock(0));
        QFile file(scratch);
        QVERIFY(file.open(QIODevice::ReadOnly));
        content = file.readAll();
    }
    // The first line, the pid, is swapped for the ended process's; everything from the first
    // newline on is kept as QLockFile wrote it.
    content = pid + content.mid(content.indexOf('\n'));
    QFile file(fileName);
    // NewOnly fails if the file already exists, so an existing lock is never overwritten.
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::NewOnly));
    file.write(content);
}

// Opened ReadWrite because setFileTime needs an open file; the contents are not changed.
void setModified(const QString &fileName, const QDateTime &time)
{
    QFile file(fileName);
    QVERIFY(file.open(QIODevice::ReadWrite));
    QVERIFY(file.setFileTime(time, QFileDevice::FileModificationTime));
}

} // namespace

// Each slot runs against the fresh cache and source directories that init makes, with the Settings
// pointing the cache at the first.
class MatrixCacheTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();

    void storedResultIsFoundAfterRestart();
    void sourcesInAnotherOrderFindTheSameEntry();
    void touchedSourceMakesAMissAndIsReplaced();
    void deletedSourceMakesAMiss();
    void handDeletedCacheFilesAreSkipped();
    void foreignAndBrokenFilesAreIgnored();
    void directorySettingSwitchesAndRescans();
    void severalKeysFillOnceWithHitsReadOnly();
    void failingFillLeavesNoFiles_data();
    void failingFillLeavesNoFiles();
    void newFileNames();
    void missingSettingsServiceIsRetried();
    void unfinishedResultIsNoEntry();
    void leftoversOfWriters_data();
    void leftoversOfWriters();
    void sourceMustMatchTimeAndSize_data();
    void sourceMustMatchTimeAndSize();
    void shortDataFileIsNotServed();
    void removedFilesStayRemoved();
    void defaultDirectoryIsPrivate();
    void firstUseFromAWorkerThread();
    void indexIsReadAndRebuilt_data();
    void indexIsReadAndRebuilt();
    void storesOfOthersAreSeen();
    void leastRecentlyUsedGoFirst();
    void heldEntriesStay();
    void settingBoundsTheSize();

private:
    // Without QDir::Hidden, dot-named files such as .index are left out, so one stored entry
    // counts as its two files, .qvi and .qvd.
    QStringList cacheFiles() const
    {
        return QDir(m_cacheDir->path()).entryList(QDir::Files, QDir::Name);
    }
    // Every cache made here resolves Settings through the same container and so shares one
    // directory, which lets two caches stand for two processes.
    std::unique_ptr<MatrixCache> newCache() { return std::make_unique<MatrixCache>(&m_container); }

    // Recreated by init for every slot, so each test starts with an empty cache directory.
    std::unique_ptr<QTemporaryDir> m_cacheDir;
    std::unique_ptr<QTemporaryDir> m_sourceDir;
    // Its ini file lives in the source directory, so it never shows up in cacheFiles.
    std::unique_ptr<Settings> m_settings;
    // Kept across tests; init binds the new Settings into it each time.
    DIContainer m_container;
    // The read-only source: 3 samples of 2 wavelengths, all 1.0.
    Matrix m_input;
};

void MatrixCacheTest::init()
{
    m_cacheDir = std::make_unique<QTemporaryDir>();
    m_sourceDir = std::make_unique<QTemporaryDir>();
    m_settings = std::make_unique<Settings>(m_sourceDir->filePath("settings.ini"),
                                            QSettings::IniFormat);
    // This key is the stored value of the "Cache/directory" property that other tests set with
    // setPropertyValue and read with propertyValue.
    m_settings->setValue("Cache/directory/Basic/value", m_cacheDir->path());
    m_container.bind<Settings>(m_settings.get());
    // The writing handle returned here is dropped at once, which saves its metadata before the
    // read-only reopen below.
    makeDataset(m_sourceDir->filePath("input.qvi"), 3, 1.0f);
    m_input = Matrix(m_sourceDir->filePath("input.qvi"), DataFile::ReadOnly);
}

void MatrixCacheTest::storedResultIsFoundAfterRestart()
{
    int calls = 0;
    QString stored;
    {
        // The first cache lives only in this block, so it is gone before the restart below.
        auto cache = newCache();
        // A miss: the fill runs once and calls becomes 1.
        Matrix result = cache->getOrCreate(m_input, "scores", CountingFill{&calls});
        QCOMPARE(calls, 1);
        stored = result->metadataFileName();
        QCOMPARE(QFileInfo(stored).absolutePath(), m_cacheDir->path());
        QVERIFY(cache->contains(m_input, "scores"));
        QVERIFY(!cache->contains(m_input, "loadings"));
    }

    // What the cache recorded, in the result's own metadata.
    const QJsonObject cached = QJsonDocument::fromJson([&] {
        QFile file(stored);
        file.open(QIODevice::ReadOnly);
        return file.readAll();
    }()).object().value("cached").toObject();
    QCOMPARE(cached.value("op").toString(), QStringLiteral("scores"));
    const QJsonArray sources = cached.value("sources").toArray();
    QCOMPARE(sources.size(), 2);
    QCOMPARE(sources.at(0).toObject().value("filename").toString(), m_input->metadataFileName());
    QCOMPARE(sources.at(1).toObject().value("filename").toString(), m_input->dataFileName());
    // mtime comes back as a JSON double, so it is cast to qint64 before the comparison.
    QCOMPARE(qint64(sources.at(1).toObject().value("mtime").toDouble()),
             QFileInfo(m_input->dataFileName()).lastModified().toMSecsSinceEpoch());

    // A new cache on the same directory must serve the entry from disk, so calls stays at 1.
    auto restarted = newCache();
    Matrix found = restarted->getOrCreate(m_input, "scores", CountingFill{&calls});
    QCOMPARE(calls, 1);
    QCOMPARE(found->metadataFileName(), stored);
    QCOMPARE(found->samples(), 1u);
    float *row = found->map(0, 0);
    QCOMPARE(row[1], 8.0f);
    found->unmap(row);
    // Still only the single entry's .qvi and .qvd: the restart wrote nothing new.
    QCOMPARE(cacheFiles().size(), 2);
}

void MatrixCacheTest::sourcesInAnotherOrderFindTheSameEntry()
{
    makeDataset(m_sourceDir->filePath("model.qvi"), 1, 2.0f);
    const Matrix model(m_sourceDir->filePath("model.qvi"), DataFile::ReadOnly);
    int calls = 0;
    auto cache = newCache();
    // The key here is the int 5 and there are two sources.
    const Matrix stored = cache->getOrCreate(QVector<Matrix>{m_input, model}, 5, CountingFill{&calls});

    // The same sources in reverse order give the same entry, so matching does not depend on source
    // order.
    const Matrix found = cache->find(QVector<Matrix>{model, m_input}, 5);
    QVERIFY(found);
    QCOMPARE(found->metadataFileName(), stored->metadataFileName());
    // Keys read back from JSON are numbers of another type; they still match.
    QVERIFY(newCache()->find(QVector<Matrix>{model, m_input}, 5));
    // A subset of the sources is a different key, so this misses.
    QVERIFY(!cache->find(QVector<Matrix>{m_input}, 5));
    QCOMPARE(calls, 1);
}

void MatrixCacheTest::touchedSourceMakesAMissAndIsReplaced()
{
    int calls = 0;
    auto cache = newCache();
    const QString first = cache->getOrCreate(m_input, "op", CountingFill{&calls})->metadataFileName();

    // The data file's time moves 5 s ahead, so it no longer equals the recorded mtime.
    setModified(m_input->dataFileName(), QDateTime::currentDateTime().addSecs(5));
    {
        // Scoped to this block, so only the log lines of this one lookup are checked.
        MessageCapture capture;
        QVERIFY(!cache->find(m_input, "op"));
        const QStringList logged = capture.matching("Cache entry invalidated");
        QCOMPARE(logged.size(), 1);
        QVERIFY2(logged.first().contains(" < "), qPrintable(logged.first()));
    }
    // The stale result is gone from the index and from the disk.
    QVERIFY(!QFileInfo::exists(first));
    QCOMPARE(cacheFiles(), QStringList());

    // The refill draws a fresh name rather than reusing the deleted one.
    const QString second = cache->getOrCreate(m_input, "op", CountingFill{&calls})->metadataFileName();
    QCOMPARE(calls, 2);
    QVERIFY(second != first);
    // From now on the new result is found: no third computation, no new files.
    cache->getOrCreate(m_input, "op", CountingFill{&calls});
    QCOMPARE(calls, 2);
    // Exactly one entry's two files remain: the stale pair was not kept beside the new one.
    QCOMPARE(cacheFiles().size(), 2);
    // A time earlier than the recorded one is another file as well (an older
    // copy put back in its place).
    setModified(m_input->dataFileName(), QDateTime::currentDateTime().addDays(-1));
    QVERIFY(!cache->find(m_input, "op"));
}

void MatrixCacheTest::deletedSourceMakesAMiss()
{
    int calls = 0;
    auto cache = newCache();
    cache->getOrCreate(m_input, "op", CountingFill{&calls});
    // The names are taken before removal; this find overload takes file names rather than Matrix
    // handles.
    const QVector<QString> sources{m_input->metadataFileName(), m_input->dataFileName()};
    QVERIFY(QFile::remove(m_input->dataFileName()));
    // With the data file gone the recorded source cannot match, so this misses.
    QVERIFY(!cache->find(sources, "op"));
}

void MatrixCacheTest::handDeletedCacheFilesAreSkipped()
{
    int calls = 0;
    QString original;
    {
        auto cache = newCache();
        original = cache->getOrCreate(m_input, "op", CountingFill{&calls})->metadataFileName();
    }
    // A second copy of the same entry that sorts after every drawn name.
    const QString copy = m_cacheDir->filePath("ZZZZZZZZ.qvi");
    QVERIFY(QFile::copy(original, copy));
    QVERIFY(QFile::copy(QString(original).replace(".qvi", ".qvd"), m_cacheDir->filePath("ZZZZZZZZ.qvd")));

    auto cache = newCache();
    // Both pairs hold the same entry; the original, whose name sorts first, is served.
    QCOMPARE(cache->find(m_input, "op")->metadataFileName(), original);
    QVERIFY(QFile::remove(original));
    // With the original deleted by hand it is skipped and the copy is served, still without
    // running the fill again.
    QCOMPARE(cache->find(m_input, "op")->metadataFileName(), copy);
    QCOMPARE(calls, 1);
}

void MatrixCacheTest::foreignAndBrokenFilesAreIgnored()
{
    // A valid dataset without a "cached" member, so it is not a cache entry.
    makeDataset(m_cacheDir->filePath("plain.qvi"), 1, 1.0f);
    QFile broken(m_cacheDir->filePath("broken.qvi"));
    QVERIFY(broken.open(QIODevice::WriteOnly));
    // Its metadata looks like an entry, but with no .qvd beside it the file cannot be opened.
    broken.write(R"({"samples": 1, "wavelengths": 1, "cached": {"op": "op"}})");
    broken.close(); // no data file beside it

    MessageCapture capture;
    auto cache = newCache();
    int calls = 0;
    cache->getOrCreate(m_input, "op", CountingFill{&calls});
    QCOMPARE(calls, 1);
    // Only the broken file is logged; the plain dataset is passed over without a message.
    QCOMPARE(capture.matching("Cache subsystem can not open file.").size(), 1);
    // Files that are not entries stay on disk.
    QVERIFY(QFileInfo::exists(m_cacheDir->filePath("plain.qvi")));
}

void MatrixCacheTest::directorySettingSwitchesAndRescans()
{
    int calls = 0;
    auto cache = newCache();
    cache->getOrCreate(m_input, "op", CountingFill{&calls});
    QCOMPARE(cache->directory(), m_cacheDir->path());

    QTemporaryDir other;
    // Changing the property moves the cache at once; the new directory is scanned and holds no
    // entry.
    m_settings->setPropertyValue("Cache/directory", other.path());
    QCOMPARE(cache->directory(), other.path());
    QVERIFY(!cache->find(m_input, "op"));

    // Switching back scans the first directory again and finds its entry on disk.
    m_settings->setPropertyValue("Cache/directory", m_cacheDir->path());
    QVERIFY(cache->find(m_input, "op"));
    QCOMPARE(calls, 1);

    // A cache that is gone no longer listens.
    cache.reset();
    // No check follows: the step passes if this change does not reach the destroyed cache.
    m_settings->setPropertyValue("Cache/directory", other.path());
}

void MatrixCacheTest::severalKeysFillOnceWithHitsReadOnly()
{
    auto cache = newCache();
    int calls = 0;
    QVector<Matrix> seen;
    // The fill receives one Matrix per key in key order and fills only the empty ones; the inner
    // CountingFill's increment is undone, so calls counts fill runs only.
    auto fill = [&](QVector<Matrix> results) {
        ++calls;
        seen = results;
        for (Matrix &result : results) {
            if (result->samples() == 0)
                CountingFill{&calls}(result), --calls;
        }
    };

    const QVector<Matrix> first = cache->getOrCreate(m_input, {"a", "b"}, fill);
    QCOMPARE(calls, 1);
    QCOMPARE(first.size(), 2);
    // seen holds the same handles the fill wrote to, so they show the written sample.
    QCOMPARE(seen.at(0)->samples(), 1u);

    // Both keys hit, so the fill is not run at all.
    cache->getOrCreate(m_input, {"a", "b"}, fill);
    QCOMPARE(calls, 1); // every key hit

    // With "a" found and "c" new, the fill still runs once and receives both, in key order.
    const QVector<Matrix> mixed = cache->getOrCreate(m_input, {"a", "c"}, [&](QVector<Matrix> r) {
        ++calls;
        QCOMPARE(r.size(), 2);
        QCOMPARE(r.at(0)->samples(), 1u); // found, read-only, with its contents
        QCOMPARE(r.at(0)->metadataFileName(), first.at(0)->metadataFileName());
        QCOMPARE(r.at(1)->samples(), 0u); // new and empty
        fill(r);
        // Undoes the increment made by the inner fill, so this run counts once.
        --calls;
    });
    QCOMPARE(calls, 2);
    // The returned handle for "c" shows what the fill wrote.
    QCOMPARE(mixed.at(1)->samples(), 1u);
    // Three entries, a, b and c, each as a .qvi and a .qvd.
    QCOMPARE(cacheFiles().size(), 6);
    // A new cache finds "c" on disk, so the mixed call stored it.
    QVERIFY(newCache()->find(m_input, "c"));
}

void MatrixCacheTest::failingFillLeavesNoFiles_data()
{
    QTest::addColumn<int>("failure"); // 0 by value, 1 as a pointer, 2 no callable
    QTest::addColumn<bool>("severalKeys");
    QTest::newRow("throws by value") << 0 << false;
    QTest::newRow("throws a pointer") << 1 << false;
    QTest::newRow("no fill") << 2 << false;
    // The same three failures through the several-keys overload, where "kept" is a hit beside the
    // new key.
    QTest::newRow("several keys, throws by value") << 0 << true;
    QTest::newRow("several keys, throws a pointer") << 1 << true;
    QTest::newRow("several keys, no fill") << 2 << true;
}

void MatrixCacheTest::failingFillLeavesNoFiles()
{
    QFETCH(int, failure);
    QFETCH(bool, severalKeys);

    auto cache = newCache();
    int calls = 0;
    cache->getOrCreate(m_input, "kept", CountingFill{&calls}); // a hit below must survive
    const QStringList before = cacheFiles();

    // failure 0 throws a std::runtime_error by value, any other value throws one made with new;
    // with failure 2 it is never called, as the fill stays empty.
    auto throwIt = [failure] {
        if (failure == 0)
            throw std::runtime_error("fill failed");
        throw new std::runtime_error("fill failed");
    };
    QString caught;
    try {
        if (severalKeys) {
            // A default-constructed std::function is empty, and calling it throws
            // std::bad_function_call.
            MatrixCache::FillSeveral fill;
            if (failure != 2)
                fill = [&](QVector<Matrix>) { throwIt(); };
            cache->getOrCreate(m_input, QVector<QVariant>{"kept", "new"}, fill);
        } else {
            MatrixCache::Fill fill;
            if (failure != 2)
                fill = [&](Matrix) { throwIt(); };
            cache->getOrCreate(m_input, "new", fill);
        }
    } catch (const std::bad_function_call &) {
        caught = "bad_function_call";
    } catch (const std::exception &e) {
        caught = e.what();
    } catch (std::exception *e) {
        caught = QStringLiteral("pointer: ") + e->what();
        delete e;
    }
    // Indexed by failure, in the order of the data rows' column.
    const QString expected[] = {"fill failed", "pointer: fill failed", "bad_function_call"};
    QCOMPARE(caught, expected[failure]);
    // The failed call leaves the file list unchanged: the new key's files are gone and the hit's
    // are still there.
    QCOMPARE(cacheFiles(), before);
    // The failed key is not an entry, while the hit made before it still is.
    QVERIFY(!cache->find(m_input, "new"));
    QVERIFY(cache->find(m_input, "kept"));
}

void MatrixCacheTest::newFileNames()
{
    auto cache = newCache();
    // initialize is called first because newFileName is used directly here rather than through
    // getOrCreate.
    cache->initialize();
    // Eight letters from A to Y, so a name written by hand with Z can never be drawn.
    const QRegularExpression pattern("^[A-Y]{8}\\.qvi$");
    QSet<QString> names;
    // 200 draws, all of which must differ according to the set check below.
    for (int i = 0; i < 200; ++i) {
        const QString name = cache->newFileName();
        const QFileInfo info(name);
        QVERIFY2(pattern.match(info.fileName()).hasMatch(), qPrintable(name));
        QCOMPARE(info.absolutePath(), m_cacheDir->path());
        // Both files are taken at once, so nobody else can have them.
        QVERIFY(info.exists());
        QVERIFY(QFileInfo::exists(QString(name).replace(".qvi", ".qvd")));
        names.insert(name);
    }
    // No name was drawn twice.
    QCOMPARE(names.size(), 200);
}

void MatrixCacheTest::missingSettingsServiceIsRetried()
{
    // An empty container: no Settings is bound.
    DIContainer empty;
    MatrixCache cache(&empty);
    int calls = 0;
    try {
        cache.getOrCreate(m_input, "op", CountingFill{&calls});
        QFAIL("no exception");
    } catch (const std::runtime_error &e) {
        // The container's message for an interface that is not bound.
        QCOMPARE(QString(e.what()), QStringLiteral("No interface 'class Settings' was registered."));
    }
    // The settings lookup throws before the fill is reached.
    QCOMPARE(calls, 0);
    // Binding later makes the next call succeed, so the first failure was not kept.
    empty.bind<Settings>(m_settings.get());
    cache.getOrCreate(m_input, "op", CountingFill{&calls});
    QCOMPARE(calls, 1);
    QCOMPARE(cache.directory(), m_cacheDir->path());
}

void MatrixCacheTest::unfinishedResultIsNoEntry()
{
    int calls = 0;
    auto cache = newCache();
    QString name;
    // Inside the fill the entry is still being written, so the checks in here see it as another
    // process would.
    cache->getOrCreate(m_input, "op", [&](Matrix result) {
        name = result->metadataFileName();
        CountingFill{&calls}(result);
        // save(true) writes the pair to disk in the middle of the fill.
        result->save(true);
        // What another process sees meanwhile: a pair with a null "cached"
        // member and a lock that its live writer holds.
        const QJsonObject written = readJson(name);
        QVERIFY(written.contains("cached"));
        QVERIFY(written.value("cached").isNull());
        QLockFile other(QString(name).replace(".qvi", ".lock"));
        // The writer holds the .lock beside the .qvi; a second lock fails without waiting, since
        // the timeout is 0.
        QVERIFY(!other.tryLock(0));
        auto another = newCache();
        QVERIFY(!another->find(m_input, "op"));
        QVERIFY(QFileInfo::exists(name)); // and it does not delete it
    });
    QCOMPARE(calls, 1);
    // After the fill returns, "cached" is an object and the lock file is gone.
    QVERIFY(readJson(name).value("cached").isObject());
    QVERIFY(!QFileInfo::exists(QString(name).replace(".qvi", ".lock")));
    // A fresh cache now finds the finished entry.
    QVERIFY(newCache()->find(m_input, "op"));
}

void MatrixCacheTest::leftoversOfWriters_data()
{
    QTest::addColumn<QString>("lock");     // "dead", "live" or "none"
    QTest::addColumn<bool>("complete");    // "cached" written
    QTest::addColumn<bool>("pairStays");
    QTest::addColumn<QString>("pair");     // "result", "empty" (killed before its first save) or "none"
    // Only an unfinished or empty pair of a dead writer is removed; a complete pair is kept and
    // found, and a live lock or no lock keeps the pair.
    QTest::newRow("dead writer, unfinished") << "dead" << false << false << "result";
    QTest::newRow("dead writer, complete") << "dead" << true << true << "result";
    QTest::newRow("live writer, unfinished") << "live" << false << true << "result";
    QTest::newRow("no lock: not the cache's") << "none" << false << true << "result";
    QTest::newRow("dead writer, before its first save") << "dead" << false << false << "empty";
    QTest::newRow("dead writer, before its pair") << "dead" << false << false << "none";
}

void MatrixCacheTest::leftoversOfWriters()
{
    QFETCH(QString, lock);
    QFETCH(bool, complete);
    QFETCH(bool, pairStays);
    QFETCH(QString, pair);

    int calls = 0;
    QString stored;
    {
        // A real entry supplies a valid pair to copy under the planted name.
        auto cache = newCache();
        stored = cache->getOrCreate(m_input, "op", CountingFill{&calls})->metadataFileName();
    }
    // KILLEDAA uses only the letters A..Y, so it matches the pattern of drawn names.
    const QString metadata = m_cacheDir->filePath("KILLEDAA.qvi");
    const QString lockName = m_cacheDir->filePath("KILLEDAA.lock");
    if (pair == "result") {
        QVERIFY(QFile::copy(stored, metadata));
        QVERIFY(QFile::copy(QString(stored).replace(".qvi", ".qvd"), m_cacheDir->filePath("KILLEDAA.qvd")));
    } else if (pair == "empty") {
        // Two zero-length files, like those a writer leaves after taking its names, as
        // newFileNames shows.
        for (const QString &name : {metadata, m_cacheDir->filePath("KILLEDAA.qvd")}) {
            QFile file(name);
            QVERIFY(file.open(QIODevice::WriteOnly));
        }
    }
    // The original is removed, so the only pair left for the key is the planted one.
    QVERIFY(QFile::remove(stored));
    QVERIFY(QFile::remove(QString(stored).replace(".qvi", ".qvd")));
    if (!complete && pair == "result") {
        QJsonObject object = readJson(metadata);
        // A null "cached" is what a pair still being written looks like, as
        // unfinishedResultIsNoEntry shows.
        object.insert("cached", QJsonValue());
        writeJson(metadata, object);
    }
    std::unique_ptr<QLockFile> live;
    if (lock == "dead")
        writeDeadLock(lockName);
    if (lock == "live") {
        // Held until the test returns, so the lock is live during the lookup.
        live = std::make_unique<QLockFile>(lockName);
        QVERIFY(live->tryLock(0));
    }

    auto cache = newCache();
    // Found only when the planted pair is complete, which is just the "dead writer, complete" row.
    QCOMPARE(bool(cache->find(m_input, "op")), complete);
    QCOMPARE(QFileInfo::exists(metadata), pairStays);
    QCOMPARE(QFileInfo::exists(m_cacheDir->filePath("KILLEDAA.qvd")), pairStays);
    // The lock file remains only while its writer is live; a dead writer's lock is removed.
    QCOMPARE(QFileInfo::exists(lockName), lock == "live");
}

void MatrixCacheTest::sourceMustMatchTimeAndSize_data()
{
    QTest::addColumn<QString>("change");
    QTest::addColumn<bool>("found");
    QTest::newRow("unchanged") << "none" << true;
    QTest::newRow("planted with a future time") << "future" << false;
    QTest::newRow("same time, other size") << "size" << false;
    QTest::newRow("older entry without sizes") << "no size" << true;
    QTest::newRow("older entry left empty by a killed run") << "no size, empty" << false;
}

void MatrixCacheTest::sourceMustMatchTimeAndSize()
{
    QFETCH(QString, change);
    QFETCH(bool, found);

    int calls = 0;
    QString stored;
    {
        auto cache = newCache();
        stored = cache->getOrCreate(m_input, "op", CountingFill{&calls})->metadataFileName();
    }
    const QString data = m_input->dataFileName();
    const QDateTime time = QFileInfo(data).lastModified();
    QJsonObject object = readJson(stored);
    QJsonObject cached = object.value("cached").toObject();
    QJsonArray sources = cached.value("sources").toArray();
    // The recorded size of the data file equals its real size.
    QCOMPARE(sources.at(1).toObject().value("size").toDouble(), double(QFileInfo(data).size()));
    for (int i = 0; i < sources.size(); ++i) {
        QJsonObject source = sources.at(i).toObject();
        if (change == "future")
            source.insert("mtime", double(QDateTime::currentMSecsSinceEpoch() + 3600 * 1000 * 24));
        if (change.startsWith("no size"))
            source.remove("size");
        sources.replace(i, source);
    }
    cached.insert("sources", sources);
    object.insert("cached", cached);
    // Zero samples and wavelengths, with no size recorded: an empty result is not served.
    if (change.endsWith("empty")) {
        object.insert("samples", 0);
        object.insert("wavelengths", 0);
        object.insert("data", QJsonArray());
    }
    writeJson(stored, object);
    // 8 bytes are appended and the old time is put back, so only the size shows the change.
    if (change == "size") {
        QFile file(data);
        QVERIFY(file.open(QIODevice::Append));
        file.write(QByteArray(8, '\0'));
        file.close();
        setModified(data, time);
    }
    // The file's time is unchanged in every row, so any miss comes from the recorded values.
    QCOMPARE(QFileInfo(data).lastModified(), time);
    QCOMPARE(bool(newCache()->find(m_input, "op")), found);
}

void MatrixCacheTest::shortDataFileIsNotServed()
{
    int calls = 0;
    QString stored;
    {
        auto cache = newCache();
        stored = cache->getOrCreate(m_input, "op", CountingFill{&calls})->metadataFileName();
    }
    QFile data(QString(stored).replace(".qvi", ".qvd"));
    // The data file is cut to 4 bytes, shorter than the single written sample.
    QVERIFY(data.resize(4));
    auto cache = newCache();
    // Asked without opening the result (whether a long computation is
    // needed), the answer must agree with what find() serves.
    QVERIFY(!cache->contains(m_input, "op"));
    QVERIFY(!cache->find(m_input, "op"));
    // The short entry is replaced: the fill runs again and the stored pair is deleted.
    cache->getOrCreate(m_input, "op", CountingFill{&calls});
    QCOMPARE(calls, 2);
    QVERIFY(!QFileInfo::exists(stored));
}

void MatrixCacheTest::removedFilesStayRemoved()
{
    // An operation may still hold the dataset when a failed store deletes it;
    // when it lets go, nothing may be written back.
    Matrix result = makeDataset(m_cacheDir->filePath("result.qvi"), 2, 1.0f);
    // A second handle to the same dataset, standing for the operation.
    Matrix operation = result;
    // This handle becomes null, as MatrixTest shows, while operation still holds the dataset.
    result.removeFiles();
    operation->metadataValue(0, "late") = 1;
    // Saving after removal must not create the files again.
    operation->save(true);
    operation.reset();
    QCOMPARE(cacheFiles(), QStringList());
}

void MatrixCacheTest::defaultDirectoryIsPrivate()
{
    // Test mode points QStandardPaths at test-only locations, so the real user cache is not
    // touched.
    QStandardPaths::setTestModeEnabled(true);
    const QString expected = QStandardPaths::writableLocation(QStandardPaths::CacheLocation);
    // Removed first, so the permission check sees a directory the cache made itself.
    QDir(expected).removeRecursively();
    QCOMPARE(MatrixCache::defaultDirectory(), expected);

    int calls = 0;
    // First pass with no stored setting, second with the temp location stored as the setting.
    for (const QString &stored : {QString(), QStandardPaths::writableLocation(QStandardPaths::TempLocation)}) {
        Settings settings(m_sourceDir->filePath("default.ini"), QSettings::IniFormat);
        // The same ini is reused, so it is cleared on each pass.
        settings.clear();
        if (!stored.isEmpty()) // what earlier versions wrote as the default
            settings.setValue("Cache/directory/Basic/value", stored);
        DIContainer container;
        container.bind<Settings>(&settings);
        MatrixCache cache(&container);
        cache.initialize();
        // Both passes end at the default, and the default is written back into the settings.
        QCOMPARE(cache.directory(), expected);
        QCOMPARE(settings.propertyValue("Cache/directory").toString(), expected);
        // The mask 0x7077 keeps the owner, group and other bits; only the owner's read, write and
        // execute may be set.
        QCOMPARE(QFileInfo(expected).permissions() & 0x7077, QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                                                 | QFileDevice::ExeOwner);
        cache.getOrCreate(m_input, "op", CountingFill{&calls});
    }
    // calls is shared by both passes.
    QCOMPARE(calls, 1); // the second cache found the first one's result there
    QDir(expected).removeRecursively();
    QStandardPaths::setTestModeEnabled(false);
}

void MatrixCacheTest::firstUseFromAWorkerThread()
{
    // A host may touch the cache first from a node's worker while its own
    // thread reads the settings: both go through the settings' lock.
    auto cache = newCache();
    int calls = 0;
    // The worker's getOrCreate is the cache's first use, while the main thread keeps reading the
    // same property.
    std::thread worker([&] { cache->getOrCreate(m_input, "op", CountingFill{&calls}); });
    // 200 reads, so they overlap the worker's start.
    for (int i = 0; i < 200; ++i)
        m_settings->propertyValue("Cache/directory");
    worker.join();
    QCOMPARE(calls, 1);
    QCOMPARE(cache->directory(), m_cacheDir->path());
}

void MatrixCacheTest::indexIsReadAndRebuilt_data()
{
    QTest::addColumn<QString>("damage"); // to the index files
    QTest::newRow("as written") << "none";
    QTest::newRow("no index") << "deleted";
    QTest::newRow("a damaged index") << "garbage";
    QTest::newRow("an index of a newer version") << "version";
}

// A restart finds the entries through the index; a missing or damaged one is
// made again from the entries themselves.
void MatrixCacheTest::indexIsReadAndRebuilt()
{
    QFETCH(QString, damage);
    int calls = 0;
    {
        auto cache = newCache();
        cache->getOrCreate(m_input, "a", CountingFill{&calls});
        cache->getOrCreate(m_input, "b", CountingFill{&calls});
        // 2^40 bytes is far above two entries, so nothing is evicted.
        cache->prune(quint64(1) << 40); // folds the log into the index
    }
    // Dot-named, so cacheFiles does not list it.
    const QString index = m_cacheDir->filePath(".index");
    QVERIFY(QFileInfo::exists(index));
    if (damage == "deleted")
        QVERIFY(QFile::remove(index));
    if (damage == "garbage") {
        QFile file(index);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        // Not valid JSON: the text stops in the middle of an array.
        file.write("[1, [[\"/a\", 1, 2]], [[\"X.qvi\", 3");
    }
    // Element 0 of the index array is the one the version row changes, and element 2 is counted
    // below as the entries.
    auto indexDocument = [&] {
        QFile file(index);
        file.open(QIODevice::ReadOnly);
        return QJsonDocument::fromJson(file.readAll()).array();
    };
    if (damage == "version") {
        QJsonArray document = indexDocument();
        // 99 is a version this cache does not read, so the index is treated like a damaged one.
        document.replace(0, 99);
        QFile file(index);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(QJsonDocument(document).toJson());
    }
    auto cache = newCache();
    QVERIFY(cache->find(m_input, "a"));
    QVERIFY(cache->find(m_input, "b"));
    // Both are found without a refill, through the index or through the rescan.
    QCOMPARE(calls, 2);
    // Exactly the two entries, with no duplicates from rebuilding.
    QCOMPARE(cache->contents().entries.size(), 2);
    if (damage != "none")
        QCOMPARE(indexDocument().at(2).toArray().size(), 2); // written again
}

// What another cache (another process) stores after this one read its index
// is found all the same.
void MatrixCacheTest::storesOfOthersAreSeen()
{
    int calls = 0;
    auto first = newCache();
    // The first cache reads the directory now, while it holds no entry.
    QVERIFY(!first->find(m_input, "op"));
    auto second = newCache();
    second->getOrCreate(m_input, "op", CountingFill{&calls});
    // Found, though it was stored after the first cache's read.
    QVERIFY(first->find(m_input, "op"));
    // And when the other one folded its log into the index meanwhile.
    second->getOrCreate(m_input, "other", CountingFill{&calls});
    // Folds the second cache's log into the index while the first still holds its earlier read.
    second->prune(quint64(1) << 40);
    QVERIFY(first->find(m_input, "other"));
    QCOMPARE(calls, 2);
}

void MatrixCacheTest::leastRecentlyUsedGoFirst()
{
    int calls = 0;
    auto cache = newCache();
    qint64 entryBytes = 0;
    for (const char *op : {"first", "second", "third"}) {
        const Matrix stored = cache->getOrCreate(m_input, QString::fromLatin1(op), CountingFill{&calls});
        // Every entry holds one sample of the same shape, so the last one's size stands for each.
        entryBytes = QFileInfo(stored->metadataFileName()).size() + QFileInfo(stored->dataFileName()).size();
        // Uses fall in different milliseconds, so their times can be ordered.
        nextMillisecond();
    }
    cache->find(m_input, "first"); // now the most recently used
    nextMillisecond();
    // Room for two: the least recently used, "second", goes.
    cache->setMaxSize(quint64(entryBytes * 2 + entryBytes / 2));
    // Storing fourth goes over the limit; second and then third, the oldest uses, are removed,
    // leaving first and fourth.
    const Matrix fourth = cache->getOrCreate(m_input, "fourth", CountingFill{&calls});
    QVERIFY(cache->find(m_input, "first"));
    QVERIFY(!cache->find(m_input, "second"));
    QVERIFY(!cache->find(m_input, "third"));
    QVERIFY(cache->find(m_input, "fourth"));
    QCOMPARE(calls, 4);
    // After eviction the total stays within the limit.
    QVERIFY(cache->contents().bytes <= quint64(entryBytes * 2 + entryBytes / 2));
}

void MatrixCacheTest::heldEntriesStay()
{
    int calls = 0;
    auto cache = newCache();
    Matrix held = cache->getOrCreate(m_input, "held", CountingFill{&calls});
    cache->getOrCreate(m_input, "free", CountingFill{&calls});
    // The result is positive: "free" is removed, while "held" stays because a handle still holds
    // it.
    QVERIFY(cache->clear() > 0);
    QVERIFY(QFileInfo::exists(held->metadataFileName()));
    QVERIFY(!cache->find(m_input, "free"));
    const QString name = held->metadataFileName();
    // Dropping the last handle lets the next clear remove it.
    held.reset();
    cache->clear();
    QVERIFY(!QFileInfo::exists(name));
    // Nothing is left once the held entry has gone too.
    QCOMPARE(cache->contents().entries.size(), 0);
}

void MatrixCacheTest::settingBoundsTheSize()
{
    auto cache = newCache();
    // A find runs first, so the size setting below is changed after the cache's first use.
    cache->find(m_input, "op");
    // "3M" reads as 3 MiB: 3 << 20 = 3145728 bytes.
    m_settings->setValue("Cache/max_size/Basic/value", "3M");
    QCOMPARE(cache->maxSize(), quint64(3) << 20);
    m_settings->remove("Cache/max_size");
    // With the setting removed, a default applies, no more than 10 GiB.
    QVERIFY(cache->maxSize() <= quint64(10) << 30);
    // setMaxSize sets the limit directly.
    cache->setMaxSize(1000);
    QCOMPARE(cache->maxSize(), quint64(1000));
}

QTEST_GUILESS_MAIN(MatrixCacheTest)
#include "matrixcachetest.moc"
