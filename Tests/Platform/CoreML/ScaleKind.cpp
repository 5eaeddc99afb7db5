/*
 * Checks a model's manifest and weights when its kernel is made, so that predictions can read the
 * output constraint and the bias without checking them again. Registration hands the registry a
 * factory, which validates first and then copies names, scale and bias into the kernel. Each
 * prediction reads one named feature and returns a new provider with the result under the output's
 * name. A failed check on either path throws MLModelError.
 */
#include "ScaleKind.h"

#include "Platform/CoreML/MLModelError.h"

namespace {
class ScaleKernel : public MLModelKernel {
public:
    ScaleKernel(std::string input, MLFeatureDescription output, float scale, std::vector<float> bias)
        : input_(std::move(input)), output_(std::move(output)), scale_(scale), bias_(std::move(bias)) {}

    std::shared_ptr<MLFeatureProvider> prediction(const MLFeatureProvider& input) const override {
        const auto value = input.featureValue(input_);
        // A missing input and one that holds no multi-array both end up empty here, so they share
        // one error.
        const auto array = value ? value->multiArrayValue() : std::nullopt;
        if (!array) throw MLModelError("Input \"" + input_ + "\" must be a multi-array");
        const auto x = array->toFloatVector();
        const auto& constraint = *output_.multiArrayConstraint;
        MLMultiArray y(constraint.shape, constraint.dataType);
        // The factory matched the bias to the output's element count, so this check also keeps
        // bias_[i] in range below.
        if (y.count() != x.size()) throw MLModelError("Input \"" + input_ + "\" has the wrong size");
        // With scale 3 and bias 0.5, an element of 2 becomes 6.5; without weights it becomes 6.
        for (std::size_t i = 0; i < x.size(); ++i) y.setValue(i, x[i] * scale_ + (bias_.empty() ? 0.0f : bias_[i]));
        return std::make_shared<MLDictionaryFeatureProvider>(
            std::map<std::string, MLFeatureValue>{{output_.name, MLFeatureValue(y)}});
    }

private:
    std::string input_;
    MLFeatureDescription output_;
    float scale_;
    std::vector<float> bias_;
};

// The feature must have a multi-array constraint. Shape {2, 3} gives 6, and an empty shape gives
// 1.
std::size_t elementCount(const MLFeatureDescription& feature) {
    std::size_t n = 1;
    for (int d : feature.multiArrayConstraint->shape) n *= static_cast<std::size_t>(d);
    return n;
}

std::shared_ptr<MLModelKernel> makeScaleKernel(const MLModelKindContext& context) {
    const auto& manifest = context.manifest;
    const std::string where = "Model " + manifest.manifestPath.string() + " (test.scale): ";
    if (manifest.inputs.size() != 1 || manifest.outputs.size() != 1 || !manifest.inputs[0].multiArrayConstraint ||
        !manifest.outputs[0].multiArrayConstraint)
        throw MLModelError(where + "needs one multi-array input and one multi-array output");
    const std::size_t count = elementCount(manifest.inputs[0]);
    if (elementCount(manifest.outputs[0]) != count)
        throw MLModelError(where + "input and output sizes differ");
    const auto scale = manifest.config.find("scale");
    if (scale == manifest.config.end() || !scale->is_number())
        throw MLModelError(where + "config \"scale\" must be a number");

    // Stays null when the model has no weights, which later gives the kernel an empty bias.
    const SafeTensor* bias = nullptr;
    if (context.weights) {
        bias = &context.weights->tensor("bias");
        if (bias->count != count)
            throw MLModelError("Weights file " + context.weights->path().string() + ": tensor \"bias\" has " +
                               std::to_string(bias->count) + " values, expected " + std::to_string(count));
    }
    // A check-only call has passed every check above by now and gets null, not a kernel.
    if (context.checkOnly) return nullptr;
    return std::make_shared<ScaleKernel>(manifest.inputs[0].name, manifest.outputs[0], scale->get<float>(),
                                         bias ? bias->toFloatVector() : std::vector<float>());
}
}  // namespace

void registerScaleKind(MLModelKindRegistry& registry) { registry.registerKind("test.scale", makeScaleKernel); }
