import { render } from "preact";
import "./style.css";
import { windowLabel } from "./bridge";
import { applyStyleVariables } from "./theme";
import { viewForLabel } from "./views/pick";
import { RivivudView } from "./views/RivivudView";
import { SettingsView } from "./views/SettingsView";

const root = document.getElementById("root");
if (!root) throw new Error("#root element not found");

applyStyleVariables(document.documentElement.style);
const view = viewForLabel(windowLabel());
document.body.dataset.view = view;
render(view === "settings" ? <SettingsView /> : <RivivudView />, root);
