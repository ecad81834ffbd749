#pragma once
// Blocking message boxes, callable from any thread except the UI thread.
#include <string>

namespace ombrel::platform {

enum class BoxIcon { Information, Warning, Error, Question };
enum class BoxButtons { Ok, YesNo, OkCancel };
enum class BoxAnswer { Ok, Yes, No, Cancel };

class MessageBoxes {
  public:
    virtual ~MessageBoxes() = default;
    virtual BoxAnswer show(const std::string& title, const std::string& text, BoxIcon icon, BoxButtons buttons) = 0;
};

}  // namespace ombrel::platform
