import { render } from "preact";
import "../shared/styles.css";
import { SettingsApp } from "./SettingsApp";
import { openSettings } from "./actions";

render(<SettingsApp />, document.getElementById("app")!);
void openSettings();
