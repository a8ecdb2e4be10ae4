// SPDX-License-Identifier: BSD-3-Clause
#include "engine/splitanalysis.h"

#include "engine/csv.h"
#include "engine/inputs.h"
#include "engine/stagedoutputs.h"
#include "sampling/samplesplit.h"

#include <QFileInfo>

#include <cmath>

namespace Engine {

// Checks each option in turn and turns it into the node's parameters, throwing OptionError for the
// first one that is wrong; for example "random:42" gives method "random" and seed 42, while
// "duplex:3" throws because only random takes a seed.
SplitOptions::Parsed SplitOptions::parsed() const
{
    Parsed parsed;
    // With no colon the section is the whole string, so "kennard-stone" is checked as it stands.
    const QString name = method.section(QLatin1Char(':'), 0, 0);
    if (!SampleSplit::methodFromName(name))
        throw OptionError(QStringLiteral("--method \"%1\": it is kennard-stone, duplex, random or random:SEED").arg(method));
    parsed.method = name;
    if (method.contains(QLatin1Char(':'))) {
        bool ok = false;
        // The section from field 1 onwards keeps any later colons, so "random:1:2" yields "1:2",
        // which toLongLong rejects.
        parsed.seed = method.section(QLatin1Char(':'), 1).toLongLong(&ok);
        if (name != QLatin1String("random") || !ok || parsed.seed < 0 || parsed.seed > 2147483647)
            throw OptionError(
                QStringLiteral("--method \"%1\": only random takes a seed, a whole number from 0 to 2147483647").arg(method));
    }
    bool ok = false;
    parsed.test = test.trimmed().toDouble(&ok);
    // A fraction must lie above 0 and below 1, and a count must be a whole number: 0.25 and 10
    // pass, 2.5 and 0 throw, and NaN fails the "> 0" test.
    if (!ok || !(parsed.test > 0) || (parsed.test >= 1 && parsed.test != std::floor(parsed.test)))
        throw OptionError(QStringLiteral("--test \"%1\": it is a fraction of the spectra (above 0, below 1), or a "
                                         "count of them")
                              .arg(test));
    if (on != QLatin1String("spectra")) {
        // mid(7) skips "scores:", so "scores:3" gives 3 components; for "spectra" the value stays
        // 0.
        const int components = on.startsWith(QLatin1String("scores:")) ? on.mid(7).toInt(&ok) : 0;
        if (!on.startsWith(QLatin1String("scores:")) || !ok || components < 1 || components > 100)
            throw OptionError(QStringLiteral("--on \"%1\": it is spectra, or scores:N with N from 1 to 100").arg(on));
        parsed.components = components;
    }
    if (!chain.isEmpty())
        checkChain(chain, QStringLiteral("preprocess"));
    if (!out.endsWith(QLatin1String(".csv")))
        throw OptionError(QStringLiteral("--out names a .csv file"));
    return parsed;
}

SplitAnalysis::SplitAnalysis(const SplitOptions &options) : m_options(options)
{
    m_options.check();
}

SplitResult SplitAnalysis::run(Session &session) const
{
    // Parsing again here means invalid options throw before any input is opened.
    const SplitOptions::Parsed parsed = m_options.parsed();
    const Matrix input = Inputs::open(m_options.input, session);
    InputNode *source = session.createInput("input");
    libsgraph::Node *split = session.createNode("SplitNode", "Split Spectra");
    split->valueChanged("method", parsed.method);
    split->valueChanged("seed", parsed.seed);
    // Seventeen significant digits let the node read back exactly the same double.
    split->valueChanged("test", QString::number(parsed.test, 'g', 17));
    split->valueChanged("components", parsed.components);
    split->valueChanged("chain", m_options.chain);
    session.connectPorts(source, "outputData", split, "input");
    OutputCatcher *sets = session.catchOutput(split, "outputData");
    const Session::Outcome outcome = session.run({{source, input}});
    if (outcome != Session::Finished)
        throw Unfinished(outcome);
    // A finished run can still leave the catcher empty when the node published nothing.
    if (!sets->received)
        throw std::runtime_error("Split Spectra published no results");
    SplitResult result;
    result.servedFromCache = session.servedFromCache();
    result.inputName = QFileInfo(m_options.input.path).fileName();
    result.out = m_options.out;
    result.withSpectra = m_options.withSpectra;
    result.sets = sets->value;
    return result;
}

// Counts the rows whose "set" metadata cell reads exactly as set, such as "calibration" or "test".
quint64 SplitResult::count(const QString &set) const
{
    const MetadataTable &table = sets->metadata();
    const int column = table.keys().indexOf(QStringLiteral("set"));
    quint64 count = 0;
    for (quint64 r = 0; r < sets->samples(); ++r)
        count += table.cell(int(r), column).toString() == set;
    return count;
}

QString SplitResult::text() const
{
    const QVariantMap how = sets->header().value(QStringLiteral("split")).toMap();
    const QString method = how.value(QStringLiteral("method")).toString();
    const QString on = how.value(QStringLiteral("on")).toString();
    // The random check comes first, so a random split is described by its seed alone, whatever
    // "on" says.
    const QString chosen = method == QLatin1String("random")
        ? QStringLiteral("random, seed %1").arg(how.value(QStringLiteral("seed")).toLongLong())
        : on.startsWith(QLatin1String("scores:"))
        ? QStringLiteral("%1 on the scores of %2 principal components").arg(method, on.mid(7))
        : QStringLiteral("%1 on the spectra").arg(method);
    const QString chain = how.value(QStringLiteral("preprocessed_by")).toString();
    QString text = QStringLiteral("%1: %2 spectra for calibration, %3 for test (%4)\n")
                       .arg(inputName)
                       .arg(count(QStringLiteral("calibration")))
                       .arg(count(QStringLiteral("test")))
                       .arg(chain.isEmpty() ? chosen : QStringLiteral("%1 after %2").arg(chosen, chain));
    // Without an output path, the "Wrote" line is left out.
    if (!out.isEmpty())
        text += QStringLiteral("Wrote %1\n").arg(QFileInfo(out).absoluteFilePath());
    return text;
}

void SplitResult::write(StagedOutputs &staged) const
{
    // The CSV goes to the staging file that stage() returns, and reaches out only when the staged
    // outputs are committed.
    Csv::exportFile(sets, staged.stage(out), out, withSpectra);
}

} // namespace Engine
