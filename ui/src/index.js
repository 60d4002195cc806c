// Entry of the main page. The screens come with the web UI's own modules; until then the page
// is its shell: it joins the bridge so the window is known to the program.
import { conectar } from './core.js';

conectar();
