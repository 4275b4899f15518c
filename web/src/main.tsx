import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import App from "./App";
import { installErrorReporting } from "./errors";
import { inShell, underAutomation } from "./shell";
import { installTestHooks } from "./testHooks";
import "./styles.css";

if (underAutomation()) installTestHooks();
if (inShell()) installErrorReporting();

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <App />
  </StrictMode>,
);
