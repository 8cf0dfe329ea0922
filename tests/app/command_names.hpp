#pragma once
// Every command of the user interface with where it runs.
#include <array>
#include <string_view>

#include "app/command_table.hpp"

namespace quorvan::testing {

struct KnownCommand {
  std::string_view name;
  app::Runs runs;
};

using app::Runs;
inline constexpr std::array<KnownCommand, 72> kCommands{{
    // window and tray items
    {"hide_window", Runs::Task},
    {"show_window", Runs::Task},
    {"set_window_size", Runs::Task},
    {"get_visible_frame", Runs::Task},
    {"apply_editor_window_chrome", Runs::Task},
    {"recording_started", Runs::Task},
    {"recording_stopped", Runs::Task},
    {"pause_state_changed", Runs::Task},
    // recording
    {"start_multi_track_recording", Runs::Task},
    {"stop_multi_track_recording", Runs::Task},
    {"pause_multi_track_recording", Runs::Main},
    {"resume_multi_track_recording", Runs::Main},
    {"is_multi_track_recording", Runs::Main},
    {"get_recording_elapsed_time", Runs::Main},
    // devices, webcam preview, microphone level
    {"get_cameras", Runs::Main},
    {"get_microphones", Runs::Main},
    {"get_mic_level", Runs::Main},
    {"is_webcam_preview_active", Runs::Main},
    {"start_mic_level_monitor", Runs::Main},
    {"stop_mic_level_monitor", Runs::Main},
    {"start_webcam_preview", Runs::Main},
    {"stop_webcam_preview", Runs::Main},
    {"get_webcam_preview_frame", Runs::Main},
    // input tracking
    {"start_input_tracking", Runs::Task},
    {"stop_input_tracking", Runs::Task},
    {"get_cursor_position", Runs::Main},
    {"get_window_bounds", Runs::Task},
    // previews, sources, displays
    {"remux_segments_to_mp4", Runs::Task},
    {"mux_preview_audio_into_video", Runs::Task},
    {"get_sources", Runs::Task},
    {"get_window_layout", Runs::Main},
    {"get_screen_displays", Runs::Main},
    {"get_primary_display_size", Runs::Main},
    // permissions
    {"check_permissions", Runs::Task},
    {"request_permissions", Runs::Task},
    {"check_camera_permission", Runs::Main},
    {"request_camera_permission", Runs::Main},
    {"check_microphone_permission", Runs::Main},
    {"request_microphone_permission", Runs::Main},
    {"check_accessibility", Runs::Main},
    {"request_accessibility", Runs::Main},
    {"open_system_settings", Runs::Main},
    // export
    {"export_project", Runs::Task},
    // project library
    {"create_project", Runs::Task},
    {"delete_project", Runs::Task},
    {"copy_project", Runs::Task},
    {"load_project_manifest", Runs::Task},
    {"update_project_manifest", Runs::Task},
    {"update_project_editing_state", Runs::Task},
    {"list_recent_projects", Runs::Task},
    {"list_recoverable_projects", Runs::Task},
    {"recover_project", Runs::Task},
    {"resolve_project_path", Runs::Main},
    {"get_project_input_events", Runs::Task},
    {"get_projects_disk_space", Runs::Main},
    {"merge_projects", Runs::Task},
    {"get_settings", Runs::Main},
    {"set_recordings_dir", Runs::Main},
    {"read_file", Runs::Task},
    {"write_file", Runs::Task},
    {"list_wallpapers", Runs::Main},
    {"apply_project_wallpaper", Runs::Main},
    {"list_device_frames", Runs::Main},
    {"get_cursors_dir", Runs::Main},
    {"get_eula_path", Runs::Main},
    {"get_license_path", Runs::Main},
    {"copy_file_to_clipboard", Runs::Main},
    // cloud account and upload
    {"quorvan_login", Runs::Task},
    {"quorvan_login_cancel", Runs::Main},
    {"quorvan_logout", Runs::Main},
    {"quorvan_account", Runs::Main},
    {"quorvan_upload", Runs::Task},
}};

}  // namespace quorvan::testing
