// SPDX-License-Identifier: BSD-3-Clause
// chemtk-mpi: Calculate PCA of one dataset spread over the ranks of an MPI
// job. Every rank maps its share of the rows of the same dataset pair (on a
// file system all of them see); the column sums and then the centred cross
// products are summed over the ranks; rank 0 decomposes the covariance and
// sends the loadings to all; each rank projects its rows and writes its part
// of the scores and of the scored data with MPI-IO, and rank 0 writes the
// metadata files. The results are those of the Calculate PCA node on one
// machine: loadings.qvi, eigenvalues.qvi, scores.qvi and scored.qvi in DIR.
//
// Only the components asked for (--components, 5 by default) are formed,
// projected on and written, as `chemtk pca` does: the eigenvalues are all
// there (the loadings' header keeps them too); --all-components forms every
// one.
//
// Usage: mpirun -np P chemtk-mpi INPUT.qvi --out DIR [--components N] [--all-components]

#include "data/matrix.h"
#include "data/rowblocks.h"
#include "data/scopedmapping.h"
#include "diagnostics/modeleigenvalues.h"
#include "diagnostics/varianceshares.h"
#include "nodes/pcablocks.h"
#include "nodes/pcatrainer.h"
#include "engine/stagedoutputs.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QStringList>

#include <mpi.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <time.h>

namespace {

// The covariance (d x d doubles) must fit one machine; beyond this many
// wavelengths it takes more than 7 GB, and its decomposition hours.
constexpr quint64 MaxWavelengths = 30000;

struct Clock
{
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    double lap()
    {
        const auto now = std::chrono::steady_clock::now();
        const double seconds = std::chrono::duration<double>(now - start).count();
        start = now;
        return seconds;
    }
};

// A failure on any rank ends every rank with rank 0 telling why.
class Failure : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// Waits for a collective without spinning: Open MPI's blocking calls poll
// on a core, and the ranks waiting while rank 0 alone works (the
// decomposition, the results' tables, the commit) would take the cores its
// threads format the metadata on. A check every 200 us costs nothing beside
// steps that take tenths of seconds.
void politeWait(MPI_Request *request)
{
    int done = 0;
    MPI_Test(request, &done, MPI_STATUS_IGNORE);
    while (!done) {
        const timespec pause{0, 200000};
        nanosleep(&pause, nullptr);
        MPI_Test(request, &done, MPI_STATUS_IGNORE);
    }
}

// True on every rank when any rank says failed; the first message wins.
void agree(bool failed, const std::string &message)
{
    int mine = failed ? 1 : 0, any = 0;
    MPI_Request request;
    MPI_Iallreduce(&mine, &any, 1, MPI_INT, MPI_MAX, MPI_COMM_WORLD, &request);
    politeWait(&request);
    if (!any)
        return;
    int rank = 0;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    // The lowest failing rank's message goes to rank 0.
    int from = failed ? rank : 1 << 30, lowest = 0;
    MPI_Allreduce(&from, &lowest, 1, MPI_INT, MPI_MIN, MPI_COMM_WORLD);
    int length = rank == lowest ? int(message.size()) : 0;
    MPI_Bcast(&length, 1, MPI_INT, lowest, MPI_COMM_WORLD);
    std::string text(size_t(length), ' ');
    if (rank == lowest)
        text = message;
    MPI_Bcast(text.data(), length, MPI_CHAR, lowest, MPI_COMM_WORLD);
    throw Failure(text);
}

void writeAll(MPI_File file, MPI_Offset offset, const float *data, quint64 count)
{
    // MPI counts are ints: large parts go in pieces, each collective.
    constexpr quint64 Piece = quint64(1) << 28;
    quint64 done = 0;
    do {
        const int part = int(std::min(Piece, count - done));
        MPI_File_write_at_all(file, offset + MPI_Offset(done * sizeof(float)), data + done, part, MPI_FLOAT,
                              MPI_STATUS_IGNORE);
        done += quint64(part);
    } while (done < count);
}

// The scored data's intensities, the input's, where they could not be a
// second name of its data file: each rank has the system copy its rows
// (first to last); where that fails on any rank, all write theirs block by
// block with MPI-IO, every rank making as many collective calls as the rank
// with the most blocks. Collective.
void copyScoredRows(const Matrix &input, const QString &scoredPath, quint64 first, quint64 last, quint64 block,
                    std::string *problem)
{
    const quint64 d = input->wavelengths(), mine = last - first;
    MPI_File scoredFile;
    const QByteArray scoredData = QFile::encodeName(DataFile::dataFileNameFor(scoredPath));
    const int opened = MPI_File_open(MPI_COMM_WORLD, scoredData.constData(), MPI_MODE_WRONLY, MPI_INFO_NULL,
                                     &scoredFile);
    if (opened != MPI_SUCCESS) {
        *problem = "the result files can not be opened for MPI-IO";
        return;
    }
    const quint64 rowBytes = d * sizeof(float);
    int copied = mine == 0 || d == 0
                 || DataFile::copyBytes(input->dataFileName(), DataFile::dataFileNameFor(scoredPath),
                                        qint64((first + 1) * rowBytes), qint64(mine * rowBytes));
    int everyRank = 0;
    MPI_Allreduce(&copied, &everyRank, 1, MPI_INT, MPI_MIN, MPI_COMM_WORLD);
    quint64 blocks = everyRank ? 0 : (mine + block - 1) / block, most = 0;
    MPI_Allreduce(&blocks, &most, 1, MPI_UINT64_T, MPI_MAX, MPI_COMM_WORLD);
    for (quint64 b = 0; b < most; ++b) {
        const quint64 r = first + b * block;
        const quint64 count = r < last ? std::min(block, last - r) : 0;
        if (count > 0) {
            const ScopedMapping rows(input, 0, r, count * d);
            writeAll(scoredFile, MPI_Offset((d + r * d) * sizeof(float)), rows.data(), count * d);
        } else {
            writeAll(scoredFile, 0, nullptr, 0);
        }
    }
    MPI_File_sync(scoredFile);
    MPI_File_close(&scoredFile);
}

int run(int rank, int ranks, const QString &inputPath, const QString &outDir, int components, bool allComponents)
{
    Clock clock;
    std::string problem;
    Matrix input;
    try {
        input = Matrix(QFileInfo(inputPath).absoluteFilePath(), DataFile::ReadOnly);
        const QString damage = input->damage();
        if (!damage.isEmpty())
            problem = QStringLiteral("%1: %2").arg(inputPath, damage).toStdString();
    } catch (const std::exception &e) {
        problem = QStringLiteral("%1: %2").arg(inputPath, QString::fromUtf8(e.what())).toStdString();
    }
    agree(!problem.empty(), problem);
    const quint64 n = input->samples(), d = input->wavelengths();
    if (d > MaxWavelengths)
        problem = QStringLiteral("%1: %2 wavelengths: the distributed PCA keeps the %2 x %2 covariance on one "
                                 "machine, which takes up to %3 wavelengths")
                      .arg(inputPath)
                      .arg(d)
                      .arg(MaxWavelengths)
                      .toStdString();
    else if (n < d || n < 2)
        problem = QStringLiteral("%1: %2 spectra of %3 wavelengths: the distributed PCA works on the covariance and "
                                 "needs at least as many spectra as wavelengths (run chemtk pca instead)")
                      .arg(inputPath)
                      .arg(n)
                      .arg(d)
                      .toStdString();
    agree(!problem.empty(), problem);

    const quint64 first = n * quint64(rank) / quint64(ranks), last = n * quint64(rank + 1) / quint64(ranks);
    const quint64 mine = last - first;
    const quint64 block = PcaBlocks::rowsPerBlock(d);

    // The means.
    // This rank's rows are read a block at a time (DataFile::readRows):
    // through a mapping every 4 KB would be a page fault, in every sweep.
    std::vector<double> sums(d, 0.0), total(d, 0.0);
    try {
        forEachRowBlock(*input, first, last, block, [&](const float *rows, quint64 r, quint64 count) {
            const qint64 bad = PcaBlocks::addColumnSums(rows, count, d, sums.data());
            if (bad >= 0)
                throw std::runtime_error(
                    QStringLiteral("%1: spectrum %2 holds a value that is not a finite number (wavelength %3)")
                        .arg(inputPath)
                        .arg(r + quint64(bad) / d + 1)
                        .arg(quint64(bad) % d + 1)
                        .toStdString());
        });
    } catch (const std::exception &e) {
        problem = e.what();
    }
    agree(!problem.empty(), problem);
    MPI_Allreduce(sums.data(), total.data(), int(d), MPI_DOUBLE, MPI_SUM, MPI_COMM_WORLD);
    std::vector<double> mean(d);
    for (quint64 i = 0; i < d; ++i)
        mean[i] = total[i] / double(n);

    // The cross products: local, then one sum on rank 0.
    std::vector<double> cross(d * d, 0.0), scratch;
    forEachRowBlock(*input, first, last, block, [&](const float *rows, quint64, quint64 count) {
        PcaBlocks::addCentredProducts(rows, count, d, mean.data(), cross.data(), scratch);
    });
    const double local = clock.lap();
    std::vector<double> summed(rank == 0 ? d * d : 0);
    // MPI counts are ints; d <= 30000 keeps d * d below 2^31.
    MPI_Reduce(cross.data(), rank == 0 ? summed.data() : nullptr, int(d * d), MPI_DOUBLE, MPI_SUM, 0, MPI_COMM_WORLD);
    cross = std::vector<double>();
    const double reduction = clock.lap();

    // Rank 0 decomposes; everyone gets the eigenvalues and the eigenvectors
    // of the kOut components computed.
    const quint64 k = d;
    const quint64 kOut = allComponents ? k : std::min<quint64>(quint64(components), k);
    std::vector<double> eigenvalues(k), vectors(d * kOut);
    if (rank == 0) {
        try {
            PcaTrainer trainer;
            trainer.setWanted(qint64(kOut));
            trainer.trainFromCrossProducts(mean, std::move(summed), qint64(n), qint64(d));
            eigenvalues = trainer.eigenvalues();
            vectors = trainer.eigenvectors();
        } catch (const std::exception &e) {
            problem = e.what();
        }
    }
    agree(!problem.empty(), problem);
    MPI_Bcast(eigenvalues.data(), int(k), MPI_DOUBLE, 0, MPI_COMM_WORLD);
    MPI_Bcast(vectors.data(), int(d * kOut), MPI_DOUBLE, 0, MPI_COMM_WORLD);
    const double decomposition = clock.lap();

    // The scores of this rank's rows, one component after the other (the
    // layout of the score dataset): projections of the centred rows, so each
    // carries the rounding of its own size. "mean" is the projection of the
    // mean spectrum, which every rank knows already.
    const std::vector<double> means = PcaBlocks::meanProjection(mean, vectors, kOut);
    std::vector<float> scores(kOut * mine);
    std::vector<double> buffer;
    forEachRowBlock(*input, first, last, block, [&](const float *rows, quint64 r, quint64 count) {
        buffer.resize(count * kOut);
        PcaBlocks::project(rows, count, d, mean.data(), vectors.data(), kOut, buffer.data(), scratch);
        for (quint64 i = 0; i < count; ++i) {
            for (quint64 c = 0; c < kOut; ++c)
                scores[c * mine + (r - first + i)] = float(buffer[i * kOut + c]);
        }
    });
    const double projection = clock.lap();

    // The scores of the first components of every row, for the scored
    // data's metadata on rank 0.
    const quint64 shown = std::min<quint64>(quint64(components), kOut);
    std::vector<int> counts(static_cast<size_t>(ranks)), offsets(static_cast<size_t>(ranks));
    for (int p = 0; p < ranks; ++p) {
        const quint64 from = n * quint64(p) / quint64(ranks), to = n * quint64(p + 1) / quint64(ranks);
        counts[size_t(p)] = int(to - from);
        offsets[size_t(p)] = int(from);
    }
    std::vector<std::vector<float>> gathered(shown);
    for (quint64 c = 0; c < shown; ++c) {
        gathered[c].resize(rank == 0 ? n : 0);
        MPI_Gatherv(scores.data() + c * mine, int(mine), MPI_FLOAT, rank == 0 ? gathered[c].data() : nullptr,
                    counts.data(), offsets.data(), MPI_FLOAT, 0, MPI_COMM_WORLD);
    }

    // Rank 0 makes the four datasets (their files full size), then every
    // rank writes its rows into the two large ones. Everything is staged in
    // a hidden folder inside DIR and committed as chemtk commits its
    // outputs: data files first, a journal that the next reader completes
    // should a kill cut the moves short, so that DIR never holds half of a
    // run's results or a mix of two runs.
    std::unique_ptr<StagedOutputs> outputs;
    std::string staging;
    if (rank == 0) {
        try {
            outputs = std::make_unique<StagedOutputs>();
            outputs->addInput(input->metadataFileName());
            for (const char *name : {"eigenvalues", "loadings", "scores", "scored"})
                staging = QFileInfo(outputs->stage(QDir(outDir).filePath(QString::fromLatin1(name) + ".qvi")))
                              .path()
                              .toStdString();
        } catch (const std::exception &e) {
            problem = e.what();
        }
    }
    agree(!problem.empty(), problem);
    int stagingLength = int(staging.size());
    MPI_Bcast(&stagingLength, 1, MPI_INT, 0, MPI_COMM_WORLD);
    staging.resize(size_t(stagingLength));
    MPI_Bcast(staging.data(), stagingLength, MPI_CHAR, 0, MPI_COMM_WORLD);
    const QDir dir(QString::fromStdString(staging));
    const QString scoresPath = dir.filePath("scores.qvi"), scoredPath = dir.filePath("scored.qvi");
    // Held by rank 0 until every rank has written: their metadata files are
    // written last, with the record of their complete data files.
    Matrix scoreSet, scored;
    int linked = 0;
    if (rank == 0) {
        try {
            // The shares as Calculate PCA computes them, so that both give
            // the same figures.
            const std::vector<double> shares = VarianceShares::of(eigenvalues);
            auto percent = [&](quint64 c) { return shares[c]; };
            {
                Matrix values(dir.filePath("eigenvalues.qvi"), DataFile::Overwrite);
                values->setWavelengths(k);
                values->setSamples(1);
                mergeHeader(values, input);
                const ScopedMapping row(values, 0, 0);
                for (quint64 c = 0; c < k; ++c) {
                    values->calibration()[c] = float(c);
                    row[c] = float(eigenvalues[c]);
                }
            }
            {
                Matrix loadings(dir.filePath("loadings.qvi"), DataFile::Overwrite);
                loadings->setWavelengths(d);
                loadings->setSamples(kOut);
                mergeHeader(loadings, input);
                // Every eigenvalue, as Calculate PCA keeps them when it
                // computes fewer components: the limits need them all.
                ModelEigenvalues::keepAll(loadings, eigenvalues);
                std::memcpy(loadings->calibration(), input->calibration(), d * sizeof(float));
                const ScopedMapping rows(loadings, 0, 0, kOut * d);
                for (quint64 c = 0; c < kOut; ++c) {
                    for (quint64 i = 0; i < d; ++i)
                        rows[c * d + i] = float(vectors[i * kOut + c]);
                    loadings->metadataValue(int(c), "component") = QVariant::fromValue(c + 1);
                    loadings->metadataValue(int(c), "eigenvalue") = double(float(eigenvalues[c]));
                    loadings->metadataValue(int(c), "variance") = double(float(percent(c)));
                    loadings->metadataValue(int(c), "mean") = means[c];
                }
            }
            {
                scoreSet = Matrix(scoresPath, DataFile::Overwrite);
                scoreSet->setWavelengths(n);
                scoreSet->setSamples(kOut);
                mergeHeader(scoreSet, input);
                for (quint64 r = 0; r < n; ++r)
                    scoreSet->calibration()[r] = float(r);
                for (quint64 c = 0; c < kOut; ++c) {
                    scoreSet->metadataValue(int(c), "component") = QVariant::fromValue(c + 1);
                    scoreSet->metadataValue(int(c), "mean") = means[c];
                    scoreSet->metadataValue(int(c), "variance") = double(float(percent(c)));
                    scoreSet->metadataValue(int(c), "eigenvalue") = double(float(eigenvalues[c]));
                }
            }
            {
                scored = Matrix(scoredPath, DataFile::Overwrite);
                // The input's intensities: a second name of its data file
                // where the system allows (nothing to write), else each rank
                // copies its rows below.
                linked = scored->linkDataFrom(*input);
                scored->setWavelengths(d);
                scored->setSamples(n);
                scored->metadata().assign(input->metadata());
                mergeHeader(scored, input);
                if (!linked)
                    std::memcpy(scored->calibration(), input->calibration(), d * sizeof(float));
                MetadataTable &table = scored->metadata();
                for (quint64 c = 0; c < shown; ++c) {
                    const int column = table.columnIndex(QStringLiteral("PC%1_score").arg(c + 1));
                    for (quint64 r = 0; r < n; ++r)
                        table.value(int(r), column) = gathered[c][r];
                }
            }
        } catch (const std::exception &e) {
            problem = e.what();
        } catch (std::exception *e) {
            problem = DataFile::describe(*e).toStdString();
            delete e;
        }
    }
    agree(!problem.empty(), problem);
    MPI_Bcast(&linked, 1, MPI_INT, 0, MPI_COMM_WORLD);
    const double making = clock.lap();

    MPI_File scoresFile;
    const QByteArray scoresData = QFile::encodeName(DataFile::dataFileNameFor(scoresPath));
    if (MPI_File_open(MPI_COMM_WORLD, scoresData.constData(), MPI_MODE_WRONLY, MPI_INFO_NULL, &scoresFile) != MPI_SUCCESS)
        problem = "the result files can not be opened for MPI-IO";
    agree(!problem.empty(), problem);
    // The score dataset: the calibration row (n floats), then one row of n
    // scores per component; this rank's columns of each row.
    for (quint64 c = 0; c < kOut; ++c)
        writeAll(scoresFile, MPI_Offset((n + c * n + first) * sizeof(float)), scores.data() + c * mine, mine);
    MPI_File_sync(scoresFile);
    MPI_File_close(&scoresFile);
    if (!linked)
        copyScoredRows(input, scoredPath, first, last, block, &problem);
    // Every rank has written once every rank agrees.
    agree(!problem.empty(), problem);
    const double writing = clock.lap();
    if (rank == 0) {
        try {
            scoreSet.reset();
            scored.reset();
            outputs->commit();
        } catch (const std::exception &e) {
            problem = e.what();
        } catch (std::exception *e) {
            problem = DataFile::describe(*e).toStdString();
            delete e;
        }
    }
    agree(!problem.empty(), problem);
    const double committing = clock.lap();

    double times[7] = {local, reduction, decomposition, projection, making, writing, committing}, slowest[7];
    MPI_Reduce(times, slowest, 7, MPI_DOUBLE, MPI_MAX, 0, MPI_COMM_WORLD);
    if (rank == 0) {
        std::printf("PCA of %llu spectra of %llu wavelengths on %d rank%s\n", n, d, ranks, ranks == 1 ? "" : "s");
        std::fputs(qPrintable(VarianceShares::table(eigenvalues, 10, QStringLiteral("loadings.qvi"))), stdout);
        std::printf("seconds (slowest rank): means and cross products %.3f, reduction %.3f, decomposition %.3f, "
                    "projection %.3f, the results' datasets and tables %.3f, writing the scores%s %.3f, "
                    "committing %.3f\n",
                    slowest[0], slowest[1], slowest[2], slowest[3], slowest[4], linked ? "" : " and spectra",
                    slowest[5], slowest[6]);
        std::printf("Results in %s\n", qPrintable(QFileInfo(outDir).absoluteFilePath()));
    }
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    MPI_Init(&argc, &argv);
    int rank = 0, ranks = 1;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &ranks);
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    QString input, out;
    int components = 5;
    bool usage = false, help = false, allComponents = false;
    for (int i = 0; i < args.size(); ++i) {
        if (args.at(i) == QLatin1String("--help") || args.at(i) == QLatin1String("-h"))
            help = true;
        else if (args.at(i) == QLatin1String("--out") && i + 1 < args.size())
            out = args.at(++i);
        else if (args.at(i) == QLatin1String("--all-components"))
            allComponents = true;
        else if (args.at(i) == QLatin1String("--components") && i + 1 < args.size())
            components = args.at(++i).toInt();
        else if (!args.at(i).startsWith(QLatin1String("--")) && input.isEmpty())
            input = args.at(i);
        else
            usage = true;
    }
    const char *usageText =
        "Usage: mpirun -np P chemtk-mpi INPUT.qvi --out DIR [--components N (1 to 100)] [--all-components]\n"
        "Calculate PCA of INPUT on the ranks of the job; writes loadings.qvi, eigenvalues.qvi,\n"
        "scores.qvi and scored.qvi into DIR. INPUT and DIR must be on a file system every rank sees.\n"
        "The loadings and scores hold the N components shown (every eigenvalue is kept);\n"
        "--all-components computes and writes them all.\n";
    if (help) {
        if (rank == 0)
            std::fputs(usageText, stdout);
        MPI_Finalize();
        return 0;
    }
    if (usage || input.isEmpty() || out.isEmpty() || components < 1 || components > 100) {
        if (rank == 0)
            std::fputs(usageText, stderr);
        MPI_Finalize();
        return 2;
    }
    int code = 0;
    try {
        code = run(rank, ranks, input, out, components, allComponents);
    } catch (const Failure &e) {
        if (rank == 0)
            std::fprintf(stderr, "chemtk-mpi: %s\n", e.what());
        code = 1;
    }
    MPI_Finalize();
    return code;
}
