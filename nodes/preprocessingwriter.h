// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include "data/matrix.h"
#include "preprocessing/preprocessingchain.h"

class CommonNode;

// What the preprocessing nodes share.
namespace PreprocessingWriter {

// out becomes input treated by chain (fitted, on input's wavelengths): its
// wavelengths are the chain's output axis, its metadata and header input's.
// Reads and writes blocks of rows (no copy of the whole input in memory),
// looking at node's stop flag between them. A spectrum the chain cannot treat
// is a std::runtime_error that names it.
void write(CommonNode &node, const PreprocessingChain &chain, const Matrix &input, const Matrix &out);

// The record of a fitted chain as a dataset of its own: no spectra, the
// input's wavelengths, and the chain in the header member "preprocessing".
void writeFitted(const PreprocessingChain &chain, const Matrix &input, const Matrix &out);

// input's wavelengths, for PreprocessingChain::setInputAxis.
std::vector<double> axisOf(const Matrix &input);

// The response columns of input's metadata, for PreprocessingChain::fit
// on input's spectra in their order.
PreprocessingChain::Responses responsesOf(const Matrix &input);

// The message for a spectrum of dataset that the chain cannot treat, naming
// it as SpectrumNames does (by the identifier column the node's container
// names, or the rule).
std::runtime_error cannotTreat(const CommonNode &node, const Matrix &dataset,
                               const PreprocessingChain::BadSpectrum &bad);

} // namespace PreprocessingWriter
