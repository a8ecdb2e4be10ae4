// SPDX-License-Identifier: BSD-3-Clause
#include "nodes/simcatrainer.h"

#include "nodes/pcatrainer.h"

#include <stdexcept>

namespace SimcaTrainer {

Simca::ClassModel train(const QString &name, std::vector<float> rows, const std::vector<quint64> &rowIndex,
                        const QStringList &names, const std::vector<double> &axis, const Options &options,
                        const std::function<void(double)> &progress)
{
    // n comes from rowIndex, so rows must hold n × axis.size() values on entry, one spectrum after
    // another; the chain and the PCA read rows with that count.
    const quint64 n = rowIndex.size();
    const int a = options.components;
    // n centred spectra span n − 1 directions; a class model needs a residual
    // beyond its components to judge by, so n − 2 components at most.
    if (n < quint64(a) + 2)
        throw std::invalid_argument(QStringLiteral("class \"%1\" has %2 spectra, too few for %3 components "
                                                   "(a class model of %3 components needs at least %4)")
                                        .arg(name)
                                        .arg(n)
                                        .arg(a)
                                        .arg(a + 2)
                                        .toStdString());
    Simca::ClassModel model;
    model.name = name;
    model.spectra = n;
    // d starts as the input axis width and becomes the chain's output width when a chain runs, so
    // the loadings, the mean and the distances are all on the treated axis.
    quint64 d = axis.size();
    if (!options.chain.isEmpty()) {
        PreprocessingChain chain = PreprocessingChain::parse(options.chain);
        chain.setInputAxis(axis);
        // The chain is fitted on this class's spectra alone, given in one call of all n rows
        // starting at row 0.
        chain.fit([&](const std::function<void(const float *, quint64, quint64)> &take) { take(rows.data(), n, 0); });
        const quint64 width = chain.outputAxis().size();
        std::vector<float> treated(n * width);
        chain.apply(rows.data(), n, treated.data());
        // The swap leaves the treated spectra in rows; the raw ones go with treated at the end of
        // the block.
        rows.swap(treated);
        d = width;
        model.chain = chain;
    }
    // Checked after the chain, because a chain can change the width the components are counted
    // against.
    if (quint64(a) > d)
        throw std::invalid_argument(QStringLiteral("class \"%1\": %2 components, but the spectra have %3 "
                                                   "wavelengths")
                                        .arg(name)
                                        .arg(a)
                                        .arg(d)
                                        .toStdString());
    if (progress)
        progress(0.2);
    // PcaTrainer works on doubles, so data is a copy; rows keeps the treated floats for the
    // distances below, and data is released once the PCA is done.
    std::vector<double> data(rows.begin(), rows.end());
    PcaTrainer trainer;
    if (options.robustPca) {
        Robpca::Options robust;
        robust.components = a;
        try {
            // A ROBPCA failure is thrown again with the class name before its message, e.g. "class
            // \"A\": …".
            trainer.trainRobust(data.data(), (long long)n, (long long)d, robust);
        } catch (const std::invalid_argument &e) {
            throw std::invalid_argument(
                QStringLiteral("class \"%1\": %2").arg(name, QString::fromUtf8(e.what())).toStdString());
        }
    } else {
        trainer.train(data.data(), (long long)n, (long long)d);
    }
    data = {};
    if (progress)
        progress(0.7);
    const std::vector<double> &eigenvalues = trainer.eigenvalues();
    // eigenvectors holds one row of k values per wavelength: element j·k + c is wavelength j of
    // component c. The loop lays the first a of them out as a rows of d, e.g. k = 4, d = 3, c = 1,
    // j = 2 reads element 9 into loadings[5].
    const quint64 k = quint64(trainer.components());
    model.loadings.resize(quint64(a) * d);
    for (int c = 0; c < a; ++c) {
        for (quint64 j = 0; j < d; ++j)
            model.loadings[quint64(c) * d + j] = float(trainer.eigenvectors()[j * k + quint64(c)]);
    }
    model.mean = trainer.mean();
    std::vector<double> variances;
    // Each of the first a eigenvalues is scaled by n/(n − 1) before the distances, e.g. n = 10
    // multiplies by 1.111…
    for (int c = 0; c < a; ++c)
        variances.push_back(eigenvalues[size_t(c)] * double(n) / double(n - 1));
    std::vector<double> t2(n), q(n);
    PcaDiagnostics::distances(rows.data(), n, d, model.loadings.data(), a, model.mean, variances, t2.data(), q.data());
    // The limits are fitted at level 1 − α, e.g. α = 0.05 gives 0.95.
    model.limits = PcaDiagnostics::fit(eigenvalues, a, double(n), model.mean, PcaDiagnostics::Method::DataDriven,
                                       {1 - options.alpha}, t2, q, {options.robust, options.gamma});
    // Every training spectrum whose decision is not "in" is recorded with its input row and name;
    // names.value gives an empty name when names is shorter than n.
    for (quint64 i = 0; i < n; ++i) {
        const QString decision = Simca::decision(model.limits, t2[i], q[i]);
        if (decision != QLatin1String("in"))
            model.findings.append({rowIndex[i], names.value(int(i)), decision});
    }
    if (progress)
        progress(1.0);
    return model;
}

} // namespace SimcaTrainer
