// Loaded lazily by error reporting, so a failure early in start-up can still be sent.
export { api } from "./api";
