// The main window: the recording bar, the library, the settings (and, later, the editor). One page is
// shown at a time; each sets the window's size for itself.
import { createContext } from "preact";
import { useContext, useMemo, useState } from "preact/hooks";
import RecordingBar from "../recording-bar/RecordingBar";
import Library from "../library/Library";
import Settings from "../settings/Settings";

export type MainPage =
  | { name: "bar" }
  | { name: "library"; openProject?: string }
  | { name: "settings" };

export interface MainNav {
  page: MainPage;
  go(page: MainPage): void;
}

const NavContext = createContext<MainNav>({ page: { name: "bar" }, go: () => {} });

export function useMainNav(): MainNav {
  return useContext(NavContext);
}

export default function MainWindow() {
  const [page, setPage] = useState<MainPage>({ name: "bar" });
  const nav = useMemo<MainNav>(() => ({ page, go: setPage }), [page]);
  document.body.dataset.page = page.name;
  return (
    <NavContext.Provider value={nav}>
      {/* The bar stays mounted under the other pages: a recording runs on while they are open. */}
      <RecordingBar hidden={page.name !== "bar"} />
      {page.name === "library" && <Library openProject={page.openProject} />}
      {page.name === "settings" && <Settings />}
    </NavContext.Provider>
  );
}
