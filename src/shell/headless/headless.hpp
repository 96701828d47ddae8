#pragma once

#include <map>
#include <mutex>

#include "shell/shell.hpp"

namespace zenfold::shell {

// The platform of a host without a display (zenfold-cli): windows are labels with a size, dialogs answer at once
// as if cancelled (a message box is written as a diagnostic line), and the opener hands the address to xdg-open.
class HeadlessPlatform : public Platform
{
public:
    explicit HeadlessPlatform(AppHandle app);

    Result<void> create_window(const WindowSpec& spec) override;
    Result<Size> window_inner_size(const std::string& label) override;
    Result<void> set_window_size(const std::string& label, Size size) override;
    Result<void> close_window(const std::string& label) override;
    void open_dialog(const std::string& parent, const OpenDialogOptions& options, PathsAnswer answer) override;
    void message_dialog(const std::string& parent, const std::optional<std::string>& title, const std::string& message,
                        MessageKind kind, std::function<void()> done) override;
    void question_dialog(const std::string& parent, const std::optional<std::string>& title, const std::string& message,
                         QuestionKind kind, std::function<void(bool)> answer) override;
    Result<void> open_uri(const std::string& uri) override;

private:
    AppHandle app_;
    std::mutex mutex_; // guards sizes_
    std::map<std::string, Size> sizes_;
};

// Starts `program` with `args` (no shell), found through PATH, without waiting for it.
Result<void> spawn_detached(const std::string& program, const std::vector<std::string>& args);

} // namespace zenfold::shell
