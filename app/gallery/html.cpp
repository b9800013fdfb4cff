/*
 * Builds filled markup by copying a template left to right into a new string, putting a value in
 * at each placeholder. Both Fill overloads end in one routine, where a null catalogue means that
 * fields alone may supply values. Html is made only after the last check, so a mismatch yields an
 * exception, never partial markup.
 */
#include "app/gallery/html.h"

#include "app/gallery/catalogue.h"
#include "app/gallery/web_text.h"

#include <algorithm>
#include <vector>

namespace picgallery {

Html Html::Text(std::string_view utf8) {
  return Html(HtmlEscape(utf8));
}

Html Template::Fill(std::initializer_list<Field> fields) const {
  return fill(fields, nullptr);
}

Html Template::Fill(std::initializer_list<Field> fields, const Catalogue& texts) const {
  return fill(fields, &texts);
}

Html Template::fill(std::initializer_list<Field> fields, const Catalogue* texts) const {
  std::string out;
  // A starting capacity only: catalogue texts and a field's repeated uses are not counted, so out
  // may still grow.
  std::size_t size = markup_.size();
  for (const Field& field : fields) {
    size += field.value.str().size();
  }
  out.reserve(size);
  std::vector<bool> used(fields.size(), false);
  std::string_view rest = markup_;
  for (;;) {
    const std::size_t open = rest.find("{{");
    out += rest.substr(0, open);
    if (open == std::string_view::npos) {
      break;
    }
    const std::size_t close = rest.find("}}", open + 2); // there is one: see the constructor
    // For "{{ab}}" at the start of rest, open is 0 and close 4: the name is 2 characters from
    // position 2.
    const std::string_view name = rest.substr(open + 2, close - open - 2);
    if (texts != nullptr && texts->Has(name) &&
        std::any_of(fields.begin(), fields.end(),
                    [&](const Field& field) { return field.name == name; })) {
      // A value and a message of one name: one of them would go unseen.
      throw std::logic_error("template placeholder {{" + std::string(name) +
                             "}} is both a value and a message");
    }
    std::size_t i = 0;
    for (const Field& field : fields) {
      if (field.name == name) {
        out += field.value.str();
        used[i] = true;
        break;
      }
      ++i;
    }
    // i reaches fields.size() only when no field matched.
    if (i == fields.size() && texts != nullptr && texts->Has(name)) {
      out += Html::Text(texts->Text(name)).str();
    } else if (i == fields.size()) {
      throw std::logic_error("template placeholder {{" + std::string(name) + "}} has no value");
    }
    rest.remove_prefix(close + 2);
  }
  // A second field of the same name fails here too, since the search above stops at the first.
  std::size_t i = 0;
  for (const Field& field : fields) {
    if (!used[i++]) {
      throw std::logic_error("template has no placeholder {{" + std::string(field.name) + "}}");
    }
  }
  return Html(std::move(out));
}

} // namespace picgallery
