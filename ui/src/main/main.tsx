import { render } from "preact";
import "../shared/styles.css";
import { App, start } from "./App";

render(<App />, document.getElementById("app")!);
void start();
