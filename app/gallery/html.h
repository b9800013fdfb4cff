// Markup as a type of its own.  An Html holds markup that only escaping (Html::Text) or filling a
// template (Template::Fill) makes, or the two joined: a std::string cannot become markup, so text
// from a picture server or a request cannot be passed where markup is expected.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace picgallery {

class Catalogue;
class Template;

class Html {
public:
  Html() = default; // no markup at all

  // UTF-8 text for an HTML text node or a quoted attribute value: & < > " ' as character
  // references, the C0 control characters (none of which HTML allows) as U+FFFD (HtmlEscape).
  static Html Text(std::string_view utf8);

  Html& operator+=(const Html& more) {
    markup_ += more.markup_;
    return *this;
  }
  friend Html operator+(Html left, const Html& right) { return left += right; }
  friend bool operator==(const Html&, const Html&) = default;

  const std::string& str() const { return markup_; }

private:
  explicit Html(std::string markup) : markup_(std::move(markup)) {}
  friend class Template;

  std::string markup_;
};

// Markup with named placeholders, {{name}} (lower-case letters, digits and "_"), each filled with
// an Html.  Only a constant known when the program is compiled can be a template (the constructor
// is consteval): the page's templates under web/ built into the program, or a literal.  A stray
// "{{" or "}}" or a placeholder without a name is an error of the build.
class Template {
public:
  consteval explicit Template(std::string_view markup) : markup_(markup) {
    for (std::size_t i = 0; i < markup.size(); ++i) {
      if (markup.substr(i, 2) == "}}") {
        throw std::logic_error("a \"}}\" that closes no placeholder");
      }
      if (markup.substr(i, 2) != "{{") {
        continue;
      }
      std::size_t end = i + 2;
      while (end < markup.size() && isNameCharacter(markup[end])) {
        ++end;
      }
      if (end == i + 2 || markup.substr(end, 2) != "}}") {
        throw std::logic_error("a \"{{\" that starts no {{name}}");
      }
      i = end + 1;
    }
  }

  struct Field {
    std::string_view name;
    const Html& value;
  };

  // The markup with every placeholder replaced by its field's value, in one pass: a value is never
  // read for placeholders itself.  A placeholder without a field, or a field without a
  // placeholder, throws std::logic_error (a mistake of the program, not of its input).
  Html Fill(std::initializer_list<Field> fields) const;
  // Fill, where a placeholder without a field is the text of the catalogue's message of its name
  // (catalogue.h), as Html::Text; one the catalogue lacks as well, or a field's name that is a
  // message's too, throws std::logic_error.
  Html Fill(std::initializer_list<Field> fields, const Catalogue& texts) const;

  std::string_view markup() const { return markup_; }

private:
  Html fill(std::initializer_list<Field> fields, const Catalogue* texts) const;
  static constexpr bool isNameCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  }

  std::string_view markup_;
};

} // namespace picgallery
