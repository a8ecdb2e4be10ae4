// SPDX-License-Identifier: BSD-3-Clause
#include "classification/simcamodel.h"

#include <QRegularExpression>

#include <cmath>

namespace Simca {

namespace {

// Every validation failure in fromVariant and numbers ends here, as a DamagedModel carrying the
// text.
[[noreturn]] void damaged(const QString &what)
{
    throw DamagedModel(what.toStdString());
}

QVariantList toList(const std::vector<double> &values)
{
    QVariantList list;
    list.reserve(int(values.size()));
    for (double value : values)
        list.append(value);
    return list;
}

// The loadings are stored as floats and widened to double for the record. Each call writes one
// component's d values.
QVariantList toList(const float *values, quint64 count)
{
    QVariantList list;
    list.reserve(int(count));
    for (quint64 i = 0; i < count; ++i)
        list.append(double(values[i]));
    return list;
}

// Strings are refused even when they would convert (text such as "1.5"), and so are infinities and
// NaN. The position in the message counts from 1.
std::vector<double> numbers(const QVariant &value, const QString &what)
{
    if (value.type() != QVariant::List)
        damaged(QStringLiteral("%1 is missing or is not a list").arg(what));
    std::vector<double> out;
    const QVariantList list = value.toList();
    out.reserve(size_t(list.size()));
    for (int i = 0; i < list.size(); ++i) {
        const QVariant &item = list.at(i);
        bool ok = false;
        const double number = item.toDouble(&ok);
        if (!ok || item.type() == QVariant::String || !std::isfinite(number))
            damaged(QStringLiteral("%1 holds a value that is not a finite number at position %2").arg(what).arg(i + 1));
        out.push_back(number);
    }
    return out;
}

// The bounds are exclusive, so 0 and 1 are refused. A missing member fails the conversion and gets
// the same message.
double probability(const QVariantMap &map, const char *member)
{
    bool ok = false;
    const double value = map.value(QLatin1String(member)).toDouble(&ok);
    if (!ok || !(value > 0 && value < 1))
        damaged(QStringLiteral("member \"%1\" is missing or does not lie between 0 and 1").arg(QLatin1String(member)));
    return value;
}

} // namespace

// This is a linear search, returning -1 when the name is absent. While fromVariant appends classes
// one by one, it uses this to reject a repeated name.
int Model::indexOf(const QString &name) const
{
    for (int i = 0; i < classes.size(); ++i) {
        if (classes.at(i).name == name)
            return i;
    }
    return -1;
}

// Each class becomes one record. The loadings are components rows of d values, where d is the
// class's own (post-preprocessing) width. Training finding rows are written counting from 1, and
// fromVariant subtracts 1 again. A class without a chain writes a null preprocessing entry, which
// fromVariant reads as no chain.
QVariantMap Model::toVariant() const
{
    QVariantList list;
    for (const ClassModel &model : classes) {
        QVariantList loadings;
        const quint64 d = model.wavelengths();
        for (int a = 0; a < model.components(); ++a)
            loadings.append(QVariant(toList(model.loadings.data() + quint64(a) * d, d)));
        QVariantList findings;
        for (const ClassModel::Finding &finding : model.findings)
            findings.append(QVariantMap{{QStringLiteral("row"), double(finding.row + 1)},
                                        {QStringLiteral("name"), finding.name},
                                        {QStringLiteral("decision"), finding.decision}});
        list.append(QVariantMap{{QStringLiteral("name"), model.name},
                                {QStringLiteral("training_spectra"), double(model.spectra)},
                                {QStringLiteral("preprocessing"),
                                 model.chain ? QVariant(model.chain->toVariant()) : QVariant()},
                                {QStringLiteral("loadings"), loadings},
                                {QStringLiteral("diagnostics"), model.limits.toVariant()},
                                {QStringLiteral("training_findings"), findings}});
    }
    QVariantMap map{{QStringLiteral("class_column"), classColumn},
                    {QStringLiteral("alpha"), alpha},
                    {QStringLiteral("gamma"), gamma},
                    {QStringLiteral("estimation"), robust ? QStringLiteral("robust") : QStringLiteral("classic")},
                    {QStringLiteral("wavelengths"), toList(axis)},
                    {QStringLiteral("classes"), list}};
    // Only when robust, so that the records of classical models stay as
    // they were.
    if (robustPca)
        map.insert(QStringLiteral("pca"), QStringLiteral("robust"));
    return map;
}

Model Model::fromVariant(const QVariant &value)
{
    if (value.type() != QVariant::Map)
        damaged(QStringLiteral("it holds no class models (no header member \"simca\")"));
    const QVariantMap map = value.toMap();
    Model model;
    model.classColumn = map.value(QStringLiteral("class_column")).toString();
    model.alpha = probability(map, "alpha");
    model.gamma = probability(map, "gamma");
    const QString estimation = map.value(QStringLiteral("estimation")).toString();
    if (estimation != QLatin1String("classic") && estimation != QLatin1String("robust"))
        damaged(QStringLiteral("member \"estimation\" is \"%1\", not \"classic\" or \"robust\"").arg(estimation));
    model.robust = estimation == QLatin1String("robust");
    // An absent "pca" member counts as classic, matching toVariant, which leaves it out for
    // classical models.
    const QString pca = map.value(QStringLiteral("pca"), QStringLiteral("classic")).toString();
    if (pca != QLatin1String("classic") && pca != QLatin1String("robust"))
        damaged(QStringLiteral("member \"pca\" is \"%1\", not \"classic\" or \"robust\"").arg(pca));
    model.robustPca = pca == QLatin1String("robust");
    model.axis = numbers(map.value(QStringLiteral("wavelengths")), QStringLiteral("member \"wavelengths\""));
    const QVariant classes = map.value(QStringLiteral("classes"));
    if (classes.type() != QVariant::List || classes.toList().isEmpty())
        damaged(QStringLiteral("member \"classes\" is missing or empty"));
    // A class entry that is not a map converts to an empty map. It then has no name and is
    // rejected just below.
    for (const QVariant &item : classes.toList()) {
        const QVariantMap record = item.toMap();
        ClassModel one;
        one.name = record.value(QStringLiteral("name")).toString();
        if (one.name.isEmpty())
            damaged(QStringLiteral("a class model has no name"));
        if (model.indexOf(one.name) >= 0)
            damaged(QStringLiteral("class \"%1\" is there twice").arg(one.name));
        const QString where = QStringLiteral("class \"%1\": ").arg(one.name);
        bool ok = false;
        const double spectra = record.value(QStringLiteral("training_spectra")).toDouble(&ok);
        // The count must be a whole number of at least 2, so values such as 2.5 or 1 are refused.
        if (!ok || !(spectra >= 2) || spectra != std::floor(spectra))
            damaged(where + QStringLiteral("member \"training_spectra\" is not a count of two or more"));
        one.spectra = quint64(spectra);
        try {
            // A missing limits record and one of another method are both refused. A DamagedLimits
            // exception is re-thrown as DamagedModel, prefixed with the class name.
            const std::optional<PcaDiagnostics::Limits> limits =
                PcaDiagnostics::Limits::fromVariant(record.value(QStringLiteral("diagnostics")));
            if (!limits || limits->method != PcaDiagnostics::Method::DataDriven)
                damaged(where + QStringLiteral("it has no data-driven limits"));
            one.limits = *limits;
        } catch (const PcaDiagnostics::DamagedLimits &e) {
            damaged(where + QStringLiteral("its limits are damaged (%1)").arg(QString::fromUtf8(e.what())));
        }
        // The mean comes from the limits, and its length d is the spectrum width the loadings must
        // match, which is the width after preprocessing.
        one.mean = one.limits.mean;
        const quint64 d = one.mean.size();
        const QVariant chain = record.value(QStringLiteral("preprocessing"));
        if (chain.isValid() && !chain.isNull()) {
            try {
                one.chain = PreprocessingChain::fromVariant(chain);
            } catch (const PreprocessingChain::DamagedRecord &e) {
                damaged(where + QStringLiteral("its preprocessing is damaged (%1)").arg(QString::fromUtf8(e.what())));
            } catch (const std::invalid_argument &e) {
                damaged(where + QStringLiteral("its preprocessing can not be applied by this version: %1")
                                    .arg(QString::fromUtf8(e.what())));
            }
            // With a chain, the chain must take the model's wavelengths and produce d values.
            // Example: 500 model wavelengths and a chain output of 250 need a mean of 250 values.
            if (one.chain->outputAxis().size() != d || one.chain->inputAxis().size() != model.axis.size())
                damaged(where + QStringLiteral("its preprocessing does not fit its wavelengths"));
        } else if (d != model.axis.size()) {
            damaged(where + QStringLiteral("its mean has %1 values, the model has %2 wavelengths")
                                .arg(d)
                                .arg(model.axis.size()));
        }
        const QVariantList loadings = record.value(QStringLiteral("loadings")).toList();
        if (loadings.size() != one.limits.components)
            damaged(where + QStringLiteral("member \"loadings\" has %1 rows, its limits %2 components")
                                .arg(loadings.size())
                                .arg(one.limits.components));
        // The rows are flattened row-major into components × d floats, narrowed from double, which
        // is the layout judge passes to distances.
        for (int a = 0; a < loadings.size(); ++a) {
            const std::vector<double> row =
                numbers(loadings.at(a), where + QStringLiteral("loading %1").arg(a + 1));
            if (row.size() != d)
                damaged(where + QStringLiteral("loading %1 has %2 values, its mean %3").arg(a + 1).arg(row.size()).arg(d));
            for (double v : row)
                one.loadings.push_back(float(v));
        }
        // A non-empty text from loadingsFault names the fault in the flattened loadings.
        const QString fault = PcaDiagnostics::loadingsFault(one.loadings.data(), loadings.size(), d);
        if (!fault.isEmpty())
            damaged(where + fault);
        // Findings are not checked. A missing or non-positive row is clamped to 1 before the shift
        // to zero-based, so it becomes row 0.
        for (const QVariant &finding : record.value(QStringLiteral("training_findings")).toList()) {
            const QVariantMap f = finding.toMap();
            one.findings.append({quint64(std::max(1.0, f.value(QStringLiteral("row")).toDouble())) - 1,
                                 f.value(QStringLiteral("name")).toString(),
                                 f.value(QStringLiteral("decision")).toString()});
        }
        model.classes.append(one);
    }
    return model;
}

// Only the flags "outlier" and "extreme" are mapped; every other flag text counts as "in".
QString decision(const PcaDiagnostics::Limits &limits, double t2, double q)
{
    const QString flag = PcaDiagnostics::flag(limits, t2, q, false);
    if (flag == QLatin1String("outlier"))
        return QStringLiteral("out");
    if (flag == QLatin1String("extreme"))
        return QStringLiteral("extreme");
    return QStringLiteral("in");
}

// With a chain, the rows go through it into a local buffer of count × d values that lives until
// the distances are done. Without a chain, the input width must already equal d.
Judgement judge(const ClassModel &model, const float *rows, quint64 count, quint64 wavelengths)
{
    const quint64 d = model.wavelengths();
    std::vector<float> treated;
    const float *spectra = rows;
    if (model.chain) {
        treated.resize(count * d);
        model.chain->apply(rows, count, treated.data());
        spectra = treated.data();
    } else if (wavelengths != d) {
        throw std::invalid_argument("The spectra are not on the class model's wavelengths.");
    }
    std::vector<double> t2(count), q(count);
    PcaDiagnostics::distances(spectra, count, d, model.loadings.data(), model.components(), model.mean,
                              model.limits.variances, t2.data(), q.data());
    Judgement judgement;
    judgement.h.resize(count);
    judgement.q.resize(count);
    judgement.f.resize(count);
    const PcaDiagnostics::Limits &limits = model.limits;
    // The residual part counts only when both q0 and nq are positive; otherwise q is 0 and plays
    // no part in f.
    const bool residual = limits.q0 > 0 && limits.nq > 0;
    for (quint64 r = 0; r < count; ++r) {
        // h is the score distance scaled by samples − 1 and then by h0. Example: t2 = 18, samples
        // = 10 and h0 = 2 give h = 18/9/2 = 1. With nh = 3, that adds 3 to f.
        judgement.h[r] = t2[r] / (limits.samples - 1) / limits.h0;
        judgement.q[r] = residual ? q[r] / limits.q0 : 0.0;
        judgement.f[r] = limits.nh * judgement.h[r] + (residual ? limits.nq * judgement.q[r] : 0.0);
        judgement.decisions.append(decision(limits, t2[r], q[r]));
    }
    return judgement;
}

// The per-class result columns are the class name plus a suffix; for example, "K1" gives "K1_h".
QString hColumn(const QString &className)
{
    return className + QStringLiteral("_h");
}

QString qColumn(const QString &className)
{
    return className + QStringLiteral("_q");
}

QString fColumn(const QString &className)
{
    return className + QStringLiteral("_f");
}

QString decisionColumn(const QString &className)
{
    return className + QStringLiteral("_decision");
}

// The text is split at commas, and empty parts are skipped. Each part is either a bare N, which
// applies to every class, or CLASS=N. Example: "3, K2=5" gives all = 3 and K2 → 5.
ComponentsSpec parseComponents(const QString &text)
{
    ComponentsSpec spec;
    static const QRegularExpression named(QStringLiteral("^(.+)=(\\d+)$"));
    for (const QString &raw : text.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        const QString part = raw.trimmed();
        bool ok = false;
        const int bare = part.toInt(&ok);
        int value = bare;
        QString name;
        if (!ok) {
            // The greedy name capture runs up to the last '=' that is followed only by digits, so
            // "a=b=3" names class "a=b".
            const QRegularExpressionMatch match = named.match(part);
            if (!match.hasMatch())
                throw std::invalid_argument(
                    QStringLiteral("\"%1\" is not N or CLASS=N").arg(part).toStdString());
            name = match.captured(1).trimmed();
            // Digits too large for an int fail the conversion and are reported as out of range
            // below.
            value = match.captured(2).toInt(&ok);
        }
        if (!ok || value < 1 || value > 100)
            throw std::invalid_argument(
                QStringLiteral("\"%1\": components are a whole number from 1 to 100").arg(part).toStdString());
        if (name.isEmpty()) {
            // The bare value is at least 1 once set, so a second bare number is always caught
            // here.
            if (spec.all)
                throw std::invalid_argument("a number of components for every class is given twice");
            spec.all = value;
        } else {
            if (spec.byName.contains(name))
                throw std::invalid_argument(
                    QStringLiteral("the components of class \"%1\" are given twice").arg(name).toStdString());
            spec.byName.insert(name, value);
        }
    }
    return spec;
}

} // namespace Simca
