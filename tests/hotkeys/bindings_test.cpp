// Key bindings: their JSON forms, hotkeys.json, the registry, changing a
// binding and restoring the saved ones at start-up; and the hold
// debouncing setting's file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "hotkeys/bindings.h"
#include "hotkeys/settings.h"
#include "platform/sim/hotkey_sim.h"
#include "support/temp_dir.h"
#include "util/fs.h"

namespace tallowmere::hotkeys {
namespace {

// Creates the parent folder first, because the fixture's file_ lies in a subfolder that a new
// temporary directory does not have and an ofstream creates no folders. The temporary stream is
// closed at the end of the statement, so the text is on disk when the caller reads it back.
void write(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}
// A file that cannot be read gives "<missing>", which equals none of the JSON texts compared here,
// so the comparison fails with a readable message.
std::string read(const std::filesystem::path& path) { return fs::read_file(path).value_or("<missing>"); }

TEST(BindingForms, ObjectsAndArraysAreReadStrictly) {
  // An empty `binding` means the reader must refuse the text, and `error` must then match word for
  // word. For accepted texts `error` is not looked at.
  struct Case {
    const char* json;
    std::optional<KeyBinding> binding;
    const char* error = "";
  };
  // The array form is positional: vk, modifiers, modifierOnly, minHoldMs. The limits are tried on
  // both sides: 4294967295 is the largest 32-bit value and is accepted as vk, one more is out of
  // range, and so is -1. The hold time takes the full 64 bits. An unknown member such as "label"
  // is ignored, while a missing one is an error.
  const Case cases[] = {
      {R"({"vk":119,"modifiers":3,"modifierOnly":false,"minHoldMs":80})", KeyBinding{119, 3, false, 80}},
      {R"([119,3,false,80])", KeyBinding{119, 3, false, 80}},
      {R"({"vk":119,"modifiers":0,"modifierOnly":true,"minHoldMs":0,"label":"F8"})", KeyBinding{119, 0, true, 0}},
      {R"({"vk":4294967295,"modifiers":0,"modifierOnly":true,"minHoldMs":18446744073709551615})",
       KeyBinding{4294967295u, 0, true, 18446744073709551615ull}},
      {R"({"vk":119,"modifiers":0,"modifierOnly":true})", std::nullopt, "missing field `minHoldMs`"},
      {R"({"vk":4294967296,"modifiers":0,"modifierOnly":true,"minHoldMs":0})", std::nullopt, "integer out of range at `vk`"},
      {R"({"vk":-1,"modifiers":0,"modifierOnly":true,"minHoldMs":0})", std::nullopt, "integer out of range at `vk`"},
      {R"({"vk":"119","modifiers":0,"modifierOnly":true,"minHoldMs":0})", std::nullopt,
       "invalid type: expected integer, found string at `vk`"},
      {R"([119,3,false])", std::nullopt, "invalid length 3, expected an array of 4 values"},
      {R"(119)", std::nullopt, "invalid type: expected a key binding, found number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    // The parse result is dereferenced unchecked because each text in the table is well-formed
    // JSON. What is wrong in the refused ones is the shape, type or range, which is
    // read_key_binding's part.
    auto read = read_key_binding(*json::parse_strict(c.json));
    if (c.binding) {
      ASSERT_TRUE(read) << read.error();
      EXPECT_EQ(*read, *c.binding);
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error(), c.error);
    }
  }
}

TEST(BindingForms, TheFileIsPrettyPrintedInDeclarationOrder) {
  BindingsSnapshot snapshot;
  snapshot.hero = KeyBinding{119, 2, false, 120};
  // The hero binding was set above; the dictation half (vk 92, 50 ms) comes from the snapshot's
  // defaults. The comparison is exact, so indentation, member order and the lack of a final
  // newline are fixed too.
  EXPECT_EQ(bindings_file_text(snapshot),
            "{\n  \"hero\": {\n    \"vk\": 119,\n    \"modifiers\": 2,\n    \"modifierOnly\": false,\n"
            "    \"minHoldMs\": 120\n  },\n  \"dictation\": {\n    \"vk\": 92,\n    \"modifiers\": 0,\n"
            "    \"modifierOnly\": true,\n    \"minHoldMs\": 50\n  }\n}");
}

TEST(BindingsFile, CorruptContentIsToldApartFromAMissingFile) {
  test::TempDir dir;
  const auto file = dir / "hotkeys.json";
  // Must run before the loop below, which creates the file and leaves it in place.
  EXPECT_EQ(read_bindings_file(file).status, FileRead::Missing);
  struct Case {
    std::string text;
    FileRead status;
  };
  // Object and array forms may be mixed, and the roles may come in either order. A trailing comma,
  // a repeated role, a missing role or text after the end makes the whole file corrupt. The last
  // text is the first one padded with spaces beyond the size limit, so its length alone is what
  // gets it refused.
  const Case cases[] = {
      {"[[165,0,true,50],[92,0,true,50]]", FileRead::Ok},
      {R"({"dictation":[93,0,false,60],"hero":{"vk":165,"modifiers":0,"modifierOnly":true,"minHoldMs":50}})",
       FileRead::Ok},
      {"", FileRead::Corrupt},
      {"{", FileRead::Corrupt},
      {R"({"hero":[165,0,true,50],"dictation":[92,0,true,50],})", FileRead::Corrupt},
      {R"({"hero":[165,0,true,50],"hero":[1,0,true,50],"dictation":[92,0,true,50]})", FileRead::Corrupt},
      {R"({"hero":[165,0,true,50]})", FileRead::Corrupt},
      {R"({"hero":[165,0,true,50],"dictation":[92,0,true,50]} x)", FileRead::Corrupt},
      {"[" + std::string(k_max_bindings_file_bytes, ' ') + "[165,0,true,50],[92,0,true,50]]", FileRead::Corrupt},
  };
  for (const auto& c : cases) {
    // Cut to 80 characters, or the oversized case would print all its padding.
    SCOPED_TRACE(c.text.substr(0, 80));
    write(file, c.text);
    EXPECT_EQ(read_bindings_file(file).status, c.status) << read_bindings_file(file).error;
  }
}

class Bindings : public ::testing::Test {
 protected:
  // Members are initialised in the order they are declared, so dir_ must stay above file_, whose
  // path is built from it. The app folder is not created here; a test starts without it, as a new
  // installation does.
  Bindings() : hook_(platform::sim::make_sim_hotkey_backend()), file_(dir_ / "ai.tallowmere.app" / "hotkeys.json") {}
  test::TempDir dir_;
  std::unique_ptr<platform::KeyHook> hook_;
  BindingRegistry registry_;
  std::filesystem::path file_;
};

TEST_F(Bindings, AFreshInstallationHasTheDefaultKeys) {
  restore_bindings(*hook_, registry_, file_);
  EXPECT_EQ(to_json(registry_.snapshot()).dump(),
            R"({"hero":{"vk":165,"modifiers":0,"modifierOnly":true,"minHoldMs":50},)"
            R"("dictation":{"vk":92,"modifiers":0,"modifierOnly":true,"minHoldMs":50}})");
  EXPECT_EQ(hook_->bindings(), std::make_pair(platform::k_default_hero_binding, platform::k_default_dictation_binding));
}

TEST_F(Bindings, AChangeReachesTheHookTheRegistryAndTheFileAndSurvivesARestart) {
  // 92 is the default dictation key, so the hero role may not take it. The refusal comes before
  // anything is saved, hence no file.
  auto collided = set_binding(*hook_, registry_, HotkeyRole::Hero, KeyBinding{92, 0, true, 50}, file_);
  ASSERT_FALSE(collided);
  EXPECT_EQ(collided.error(), "binding collides with the other role on vk=92");
  EXPECT_FALSE(std::filesystem::exists(file_));

  ASSERT_TRUE(set_binding(*hook_, registry_, HotkeyRole::Dictation, KeyBinding{119, 4, false, 90}, file_));
  EXPECT_EQ(hook_->bindings().second, (KeyBinding{119, 4, false, 90}));
  EXPECT_EQ(registry_.snapshot().dictation, (KeyBinding{119, 4, false, 90}));
  // The file holds both roles although one was changed.
  EXPECT_EQ(read(file_), bindings_file_text(registry_.snapshot()));

  // A new hook and registry start with the defaults, so the changed dictation key can reach them
  // through the file alone.
  auto hook = platform::sim::make_sim_hotkey_backend();
  BindingRegistry registry;
  restore_bindings(*hook, registry, file_);
  EXPECT_EQ(registry.snapshot(), registry_.snapshot());
  EXPECT_EQ(hook->bindings().second, (KeyBinding{119, 4, false, 90}));
}

TEST_F(Bindings, APersistFailureDoesNotFailTheChange) {
  // A regular file takes the folder's name, so hotkeys.json cannot be created below it. The change
  // must still succeed and reach both the registry and the hook.
  write(dir_ / "blocked", "a file where the folder should be");
  ASSERT_TRUE(set_binding(*hook_, registry_, HotkeyRole::Hero, KeyBinding{119, 0, false, 50},
                          dir_ / "blocked" / "hotkeys.json"));
  EXPECT_EQ(registry_.snapshot().hero.vk, 119u);
  EXPECT_EQ(hook_->bindings().first.vk, 119u);
}

TEST_F(Bindings, SavedKeysAreRestoredEvenWhenTheyTradePlacesWithTheDefaults) {
  struct Case {
    const char* name;
    BindingsSnapshot saved;
    BindingsSnapshot expected;
  };
  // The hold times 70 and 60 differ from the default 50, so a restored binding cannot be mistaken
  // for a default one with the same key.
  const KeyBinding hero92{92, 0, true, 70}, dictation165{165, 0, true, 60}, f8{119, 0, false, 50};
  // The order of applying matters. With the defaults hero 165 and dictation 92 in place, setting
  // the saved hero key 92 first would collide with the dictation default, although the saved pair
  // as a whole has no conflict. In the last case the conflict is real: hero falls back to 165 and
  // dictation keeps 92.
  const Case cases[] = {
      {"swapped", {hero92, dictation165}, {hero92, dictation165}},
      {"hero takes the dictation key", {hero92, f8}, {hero92, f8}},
      {"dictation takes the hero key", {f8, dictation165}, {f8, dictation165}},
      // One key for both roles cannot work: the second role keeps its key.
      {"one key for both", {hero92, KeyBinding{92, 0, true, 50}},
       {platform::k_default_hero_binding, KeyBinding{92, 0, true, 50}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write(file_, bindings_file_text(c.saved));
    auto hook = platform::sim::make_sim_hotkey_backend();
    BindingRegistry registry;
    restore_bindings(*hook, registry, file_);
    EXPECT_EQ(hook->bindings(), std::make_pair(c.expected.hero, c.expected.dictation));
    EXPECT_EQ(registry.snapshot(), c.expected);
  }
}

TEST_F(Bindings, ACorruptFileKeepsTheDefaults) {
  // The trailing comma spoils the file, yet both bindings in it are well formed and differ from
  // the defaults, so a partial restore would show.
  write(file_, R"({"hero":[119,0,true,50],"dictation":[93,0,true,50],})");
  restore_bindings(*hook_, registry_, file_);
  EXPECT_EQ(registry_.snapshot(), BindingsSnapshot{});
  EXPECT_EQ(hook_->bindings(), std::make_pair(platform::k_default_hero_binding, platform::k_default_dictation_binding));
}

TEST(HudDebounceSetting, ReadsLeniently) {
  // Off needs well-formed text holding a real false, as an object member or a one-element array.
  // Anything else, even a false followed by stray text, falls back to on.
  const std::pair<const char*, bool> cases[] = {
      {R"({"hud_debounce_enabled":false})", false}, {R"([false])", false}, {R"({"hud_debounce_enabled":true})", true},
      {R"({"other":false})", true}, {R"({"hud_debounce_enabled":false} x)", true}, {"", true},
      {R"({"hud_debounce_enabled":"no"})", true}, {R"([false,true])", true},
  };
  for (const auto& [text, enabled] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(read_hud_debounce_enabled(text), enabled);
  }
}

TEST(HudDebounceSetting, DefaultsOnIsWrittenCompactlyAndSurvivesARestart) {
  test::TempDir dir;
  const auto file = dir / "hotkey_local_settings.json";
  {
    LocalHotkeySettings settings(file);
    EXPECT_TRUE(settings.hud_debounce_enabled());
    settings.set_hud_debounce_enabled(false);
    EXPECT_FALSE(settings.hud_debounce_enabled());
  }
  EXPECT_EQ(read(file), R"({"hud_debounce_enabled":false})");
  // A second object on the same path has no memory of the first, so its value comes from the file.
  LocalHotkeySettings restarted(file);
  EXPECT_FALSE(restarted.hud_debounce_enabled());
}

TEST(HotkeyPaths, BothFilesLiveInTheRoamingFolder) {
  test::TempDir dir;
  const char* old = std::getenv("XDG_DATA_HOME");
  // Copied before setenv, which may invalidate the pointer from getenv. Afterwards `old` tells
  // only whether the variable was set.
  const std::string saved = old ? old : "";
  ::setenv("XDG_DATA_HOME", dir.path().c_str(), 1);
  EXPECT_EQ(hotkeys_json_path(), dir.path() / "ai.tallowmere.app" / "hotkeys.json");
  EXPECT_EQ(hotkey_local_settings_path(), dir.path() / "com.tallowmere" / "hotkey_local_settings.json");
  // The test never makes this folder itself; asking for the settings path has created it.
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "com.tallowmere"));
  // The environment is shared by the whole process, so later tests would otherwise be pointed at a
  // deleted folder. Unset is restored as unset, not as an empty value.
  if (old) {
    ::setenv("XDG_DATA_HOME", saved.c_str(), 1);
  } else {
    ::unsetenv("XDG_DATA_HOME");
  }
}

}  // namespace
}  // namespace tallowmere::hotkeys
