// The application's version, as the core writes it into every new project ("appVersion").
export const APP_VERSION = "0.1.5";
