#include "params/yaml_write.hpp"

#include <yaml-cpp/emitter.h>
#include <yaml-cpp/emittermanip.h>
#include <yaml-cpp/null.h>

#include "params/yaml_scalar.hpp"

namespace tavik {
namespace {

void emit_text(YAML::Emitter& out, const std::string& s) {
    if (yaml_needs_quotes(s)) out << YAML::DoubleQuoted;
    out << s;
}

void emit(YAML::Emitter& out, const JsonValue& v) {
    switch (v.type()) {
        case JsonValue::Type::Null: out << YAML::Null; return;
        case JsonValue::Type::Bool: out << (*v.as_bool() ? "true" : "false"); return;
        case JsonValue::Type::Unsigned: out << std::to_string(*v.as_unsigned()); return;
        case JsonValue::Type::Signed: out << std::to_string(*v.as_signed()); return;
        case JsonValue::Type::Double: out << yaml_double_text(*v.as_double()); return;
        case JsonValue::Type::String: emit_text(out, *v.as_string()); return;
        case JsonValue::Type::Array:
            out << YAML::BeginSeq;
            for (const auto& e : *v.as_array()) emit(out, e);
            out << YAML::EndSeq;
            return;
        case JsonValue::Type::Object:
            out << YAML::BeginMap;
            for (const auto& [k, e] : *v.as_object()) {
                out << YAML::Key;
                emit_text(out, k);
                out << YAML::Value;
                emit(out, e);
            }
            out << YAML::EndMap;
            return;
    }
}

}  // namespace

Result<std::string, std::string> render_yaml_params(const ParamMap& params) {
    YAML::Emitter out;
    out << YAML::BeginMap;
    for (const auto& [name, value] : params) {
        out << YAML::Key;
        emit_text(out, name);
        out << YAML::Value;
        emit(out, value);
    }
    out << YAML::EndMap;
    if (!out.good()) return err(out.GetLastError());
    std::string text = out.c_str();
    text.push_back('\n');
    return text;
}

}  // namespace tavik
