export const APP_VERSION = "1.0.0";

// What the main window shows.
export const SCREENS = {
    SETUP_USERINFO: "setup-userinfo",
    SETUP_CATEGORIES: "setup-categories",
    SETUP_MODEL: "setup-model",
    SETUP_SETTINGS: "setup-settings",
    MAIN: "main-screen",
} as const;

/** The switch that keeps decided files as proposals until the user files them (Settings and onboarding). */
export const REVIEW_SWITCH = {
    title: "Review Before Filing",
    description: 'Files wait in "To review" with the category Zenfold chose, and move only when you file them.',
} as const;
export type Screen = (typeof SCREENS)[keyof typeof SCREENS];

// The values of the setup state's currentStep.
export const STEPS = {
    USERINFO: "userinfo",
    CATEGORIES: "categories",
    MODEL: "model",
    SETTINGS: "settings",
    COMPLETE: "complete",
} as const;
export type Step = (typeof STEPS)[keyof typeof STEPS];

export interface CategoryOption {
    id: string;
    name: string;
}

/** The categories offered during onboarding, in the order shown. */
export const ONBOARDING_CATEGORIES: readonly CategoryOption[] = [
    { id: "legal", name: "Legal" },
    { id: "travel", name: "Travel" },
    { id: "invoices", name: "Invoices" },
    { id: "education", name: "Education" },
    { id: "health", name: "Health" },
    { id: "work", name: "Work" },
    { id: "programming", name: "Programming" },
];

/** The fallback category every configuration has; it can be neither picked nor removed. */
export const OTHER: CategoryOption = { id: "other", name: "Other" };

/** The list that "Restore Default Categories" brings back (without "Other", which the caller appends). */
export const DEFAULT_CATEGORIES: readonly string[] = [
    "Taxes",
    "Travel",
    "Work Applications",
    "Invoices",
    "Receipts",
    "Documents",
    "Images",
    "Videos",
    "Music",
    "Downloads",
];

/** Build-time settings; empty turns the version check (and so the update button) off. */
export const VERSION_URL: string = import.meta.env.VITE_ZENFOLD_VERSION_URL ?? "";
export const WEBSITE_URL: string = import.meta.env.VITE_ZENFOLD_WEBSITE_URL ?? "";

/** What the Downloads switch says, in onboarding and in the settings window. */
export const DOWNLOADS_SWITCH = {
    title: "Monitor Downloads folder",
    description: "Files saved to your Downloads folder from now on are filed automatically; files already there stay.",
} as const;
