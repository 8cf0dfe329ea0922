// The main window: the recording bar, the library, the settings (and, with the editor, more pages).
// One page is shown at a time and each gives the window its size; the recorder lives as long as the
// window, so a recording runs on whatever page is open.
import { createContext } from "preact";
import { useContext, useEffect, useMemo, useRef, useState } from "preact/hooks";
import "./main-window.css";
import RecordingBar from "../recording-bar/RecordingBar";
import { Recorder } from "../recording-bar/recorder";
import Library from "../library/Library";
import Settings from "../settings/Settings";
import Editor from "../editor/Editor";
import { getCurrentWindow } from "../../lib/shell";
import { log } from "../../lib/log";

export type MainPage =
  | { name: "bar" }
  | { name: "library"; openProject?: string; recovered?: boolean; warnings?: string[] }
  | { name: "settings" }
  | { name: "editor"; projectPath: string };

/** The window size of each page, in points. */
export const PAGE_SIZE: Record<MainPage["name"], [number, number]> = {
  bar: [1200, 160],
  library: [1000, 680],
  settings: [720, 560],
  editor: [1440, 900],
};

export interface MainNav {
  page: MainPage;
  go(page: MainPage): void;
  recorder: Recorder | null;
}

const NavContext = createContext<MainNav>({ page: { name: "bar" }, go: () => {}, recorder: null });

export function useMainNav(): MainNav {
  return useContext(NavContext);
}

export default function MainWindow() {
  const [page, setPage] = useState<MainPage>({ name: "bar" });
  const pageRef = useRef(page);
  pageRef.current = page;
  const recorder = useMemo(
    () =>
      new Recorder({
        openLibrary: (projectPath, recovered, warnings) => setPage({ name: "library", openProject: projectPath, recovered, warnings }),
        showBar: () => setPage({ name: "bar" }),
        barVisible: () => pageRef.current.name === "bar",
      }),
    [],
  );
  const first = useRef(true);

  useEffect(() => {
    void recorder.init().catch((e) => log.error("recorder:", e));
    return () => recorder.dispose();
  }, [recorder]);

  // Each page sizes the window; the first one also shows it once drawn.
  useEffect(() => {
    document.body.dataset.page = page.name;
    const w = getCurrentWindow();
    const [width, height] = PAGE_SIZE[page.name];
    void (async () => {
      try {
        if (!first.current) {
          await w.setSize(width, height);
          await w.center();
        }
        if (first.current) {
          first.current = false;
          await w.show();
          await w.setFocus();
        }
        if (page.name !== "bar") {
          await w.show();
          await w.setFocus();
        }
      } catch (e) {
        log.warn("main window:", e);
      }
    })();
  }, [page.name]);

  const nav = useMemo<MainNav>(() => ({ page, go: setPage, recorder }), [page, recorder]);
  return (
    <NavContext.Provider value={nav}>
      <RecordingBar
        recorder={recorder}
        hidden={page.name !== "bar"}
        onLibrary={() => setPage({ name: "library" })}
        onSettings={() => setPage({ name: "settings" })}
      />
      {page.name === "library" && (
        <Library
          openProject={page.openProject}
          recovered={page.recovered}
          warnings={page.warnings}
          onBack={() => setPage({ name: "bar" })}
          onOpen={(projectPath) => setPage({ name: "editor", projectPath })}
        />
      )}
      {page.name === "editor" && <Editor projectPath={page.projectPath} onClose={() => setPage({ name: "library" })} />}
      {page.name === "settings" && <Settings onBack={() => setPage({ name: "bar" })} />}
    </NavContext.Provider>
  );
}
