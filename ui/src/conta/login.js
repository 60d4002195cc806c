// The sign-in form of the account panel, in four modes: "entrar" (sign in), "criar" (create an
// account), "codigo" (the authenticator's 6-digit code) and "recuperacao" (a recovery code).
//
// Contract: `new SignInForm(backend, aoEntrar)`; `aoEntrar(conta)` gets the AccountStatus of a
// completed sign-in. Operations: `el`, `focar()`, `definirModo(modo)`,
// `mostrarSessaoEncerrada()`, `mostrarErro(erro)`, `enviar()`, `destruir()` (stops the
// countdown). The panel destroys the form when a signed-in state arrives.
import { h, novoId, substituir } from '../kit/dom.js';
import { icone } from '../kit/icones.js';
import { botaoOcupado, caixaAlerta, campoSenhaComForca, erroCampo } from '../kit/formularios.js';
import { t } from '../textos.js';
import { formaEmail, normalizarErro, textoErro } from './comum.js';

const CABECALHO = {
  entrar: ['usuario', 'conta.login.titulo', 'conta.login.descricao'],
  criar: ['usuario', 'conta.login.titulo', 'conta.login.descricao'],
  codigo: ['celular', 'conta.2fa.titulo', 'conta.2fa.descricao'],
  recuperacao: ['chave', 'conta.2fa.titulo', 'conta.2fa.descricaoRecuperacao'],
};
const BOTAO = { entrar: 'conta.login.botaoEntrar', criar: 'conta.login.botaoCriar', codigo: 'conta.2fa.verificar', recuperacao: 'conta.2fa.verificar' };
const segundoPasso = (modo) => modo === 'codigo' || modo === 'recuperacao';

// Recovery codes as typed: upper case, letters and digits only, ten at most, a hyphen after five.
export function formatarRecuperacao(texto) {
  const s = String(texto ?? '').toUpperCase().replace(/[^0-9A-Z]/g, '').slice(0, 10);
  return s.length > 5 ? `${s.slice(0, 5)}-${s.slice(5)}` : s;
}

function campoTexto(rotulo, atributos) {
  const id = novoId('campo');
  const idAjuda = novoId('ajuda');
  const entrada = h('input', { id, class: 'entrada', 'aria-describedby': idAjuda, ...atributos });
  const ajuda = h('p', { class: 'campo-ajuda', id: idAjuda });
  const rotuloEl = h('label', { class: 'campo-label', for: id }, rotulo);
  return { campo: h('div', { class: 'campo' }, rotuloEl, entrada, ajuda), entrada, ajuda, rotulo: rotuloEl };
}

export class SignInForm {
  constructor(backend, aoEntrar) {
    this.backend = backend;
    this.aoEntrar = aoEntrar;
    this.modo = 'entrar';
    this.ocupado = false;
    this.bloqueadoAte = 0;
    this.tentou = false;
    this.totpBloqueado = false;
    this.timer = null;

    this.chip = h('span', { class: 'chip-icone' });
    this.titulo = h('h2', { class: 'conta-login-titulo', id: novoId('login-titulo') });
    this.descricao = h('p', { class: 'conta-login-descricao' });
    const idForm = novoId('login-form');
    this.abaEntrar = this.criarAba('entrar', 'conta.login.abaEntrar', idForm);
    this.abaCriar = this.criarAba('criar', 'conta.login.abaCriar', idForm);
    this.abas = h('div', {
      class: 'conta-login-abas', role: 'tablist', 'aria-label': t('conta.login.abas'),
      onkeydown: (e) => {
        if (e.key !== 'ArrowLeft' && e.key !== 'ArrowRight') return;
        e.preventDefault();
        const outro = this.modo === 'entrar' ? 'criar' : 'entrar';
        this.definirModo(outro);
        (outro === 'entrar' ? this.abaEntrar : this.abaCriar).focus();
      },
    }, this.abaEntrar, this.abaCriar);

    this.email = campoTexto(t('conta.login.email'), {
      type: 'email', autocomplete: 'username', spellcheck: 'false', autocapitalize: 'off', maxlength: '254',
      placeholder: t('conta.login.emailPlaceholder'),
      onblur: () => {
        if (this.email.entrada.value.trim()) this.checarEmail();
      },
      oninput: () => {
        if (this.email.entrada.getAttribute('aria-invalid') === 'true') this.checarEmail();
      },
    });
    this.senha = campoSenhaComForca(t('conta.login.senha'));
    this.trilho = this.senha.campo.querySelector('.forca-trilho');
    this.senha.entrada.addEventListener('input', () => this.aoDigitarSenha());
    this.repetir = campoTexto(t('conta.login.senhaRepetir'), {
      type: 'password', autocomplete: 'new-password', spellcheck: 'false', autocapitalize: 'off', maxlength: '256',
      oninput: () => {
        if (this.tentou) this.checarRepeticao();
      },
    });
    this.codigo = campoTexto('', {
      type: 'text', spellcheck: 'false', autocapitalize: 'off', oninput: () => this.aoDigitarCodigo(),
    });

    this.avisos = h('div', { class: 'conta-login-avisos', 'aria-live': 'polite' });
    this.botao = h('button', { type: 'submit', class: 'btn btn-primary btn-lg btn-bloco conta-login-enviar' });
    this.extras = h('div', { class: 'conta-login-extras' });
    this.form = h('form', {
      class: 'conta-login-form', id: idForm, novalidate: true,
      onsubmit: (e) => {
        e.preventDefault();
        this.enviar();
      },
    }, this.email.campo, this.senha.campo, this.repetir.campo, this.codigo.campo, this.avisos, this.botao, this.extras);

    this.el = h('div', { class: 'cartao conta-login', role: 'region', 'aria-labelledby': this.titulo.id },
      h('div', { class: 'conta-login-cabecalho' }, this.chip, h('div', {}, this.titulo, this.descricao)),
      this.abas, this.form);
    this.aplicarModo();
  }

  criarAba(modo, chave, idForm) {
    return h('button', {
      type: 'button', role: 'tab', class: 'conta-login-aba', 'aria-controls': idForm,
      onclick: () => this.definirModo(modo),
    }, t(chave));
  }

  get bloqueado() {
    return this.bloqueadoAte > Date.now();
  }

  focar() {
    if (segundoPasso(this.modo)) this.codigo.entrada.focus();
    else if (this.email.entrada.value) this.senha.entrada.focus();
    else this.email.entrada.focus();
  }

  definirModo(modo) {
    if (!CABECALHO[modo] || modo === this.modo) return;
    this.modo = modo;
    this.tentou = false;
    erroCampo(this.email.entrada, this.email.ajuda, null);
    erroCampo(this.repetir.entrada, this.repetir.ajuda, null);
    this.repetir.entrada.value = '';
    this.codigo.entrada.value = '';
    if (!this.bloqueado) substituir(this.avisos);
    this.aplicarModo();
  }

  // Puts every element in the shape of the current mode.
  aplicarModo() {
    const modo = this.modo;
    const [nomeIcone, titulo, descricao] = CABECALHO[modo];
    substituir(this.chip, icone(nomeIcone, { tamanho: 18 }));
    this.titulo.textContent = t(titulo);
    this.descricao.textContent = t(descricao);
    const passo2 = segundoPasso(modo);
    this.abas.hidden = passo2;
    for (const [aba, m] of [[this.abaEntrar, 'entrar'], [this.abaCriar, 'criar']]) {
      aba.setAttribute('aria-selected', String(modo === m));
      aba.tabIndex = modo === m ? 0 : -1;
    }
    this.email.campo.hidden = passo2;
    this.senha.campo.hidden = passo2;
    this.repetir.campo.hidden = modo !== 'criar';
    this.codigo.campo.hidden = !passo2;
    this.trilho.hidden = modo !== 'criar';
    this.senha.entrada.setAttribute('autocomplete', modo === 'criar' ? 'new-password' : 'current-password');
    if (modo === 'criar') this.senha.atualizar(false);
    else erroCampo(this.senha.entrada, this.senha.ajuda, null, '');

    const c = this.codigo;
    if (modo === 'codigo') {
      c.rotulo.textContent = t('conta.2fa.codigo');
      Object.assign(c.entrada, { inputMode: 'numeric', autocomplete: 'one-time-code', maxLength: 6, placeholder: '000000' });
      erroCampo(c.entrada, c.ajuda, null, t('conta.2fa.codigoAjuda'));
    } else if (modo === 'recuperacao') {
      c.rotulo.textContent = t('conta.2fa.codigoRecuperacao');
      // No length limit on the field itself: a longer code must reach `aoDigitarCodigo`, which cuts
      // it and says so, where the browser would cut it without a word.
      Object.assign(c.entrada, { inputMode: 'text', autocomplete: 'off', placeholder: 'XXXXX-XXXXX' });
      c.entrada.removeAttribute('maxlength');
      erroCampo(c.entrada, c.ajuda, null, t('conta.2fa.recuperacaoAjuda'));
    }

    if (modo === 'criar') {
      substituir(this.extras, h('p', { class: 'conta-login-nota' }, icone('alerta', { tamanho: 14 }), t('conta.login.criarAviso')));
    } else if (passo2) {
      const outro = modo === 'codigo'
        ? ['recuperacao', 'chave', 'conta.2fa.usarRecuperacao']
        : ['codigo', 'celular', 'conta.2fa.usarAplicativo'];
      substituir(this.extras,
        h('button', { type: 'button', class: 'btn btn-ghost btn-sm', onclick: () => {
          this.definirModo(outro[0]);
          this.codigo.entrada.focus();
        } }, icone(outro[1]), t(outro[2])),
        h('button', { type: 'button', class: 'btn btn-ghost btn-sm', onclick: () => this.voltar() },
          icone('setaVoltar'), t('conta.2fa.voltar')));
    } else {
      substituir(this.extras);
    }
    this.rotularBotao();
  }

  rotularBotao() {
    if (this.ocupado) return;
    substituir(this.botao, t(BOTAO[this.modo]));
    if (this.bloqueado) this.botao.setAttribute('aria-disabled', 'true');
    else this.botao.removeAttribute('aria-disabled');
  }

  voltar() {
    this.totpBloqueado = false;
    this.definirModo('entrar');
    this.senha.entrada.value = '';
    this.senha.entrada.focus();
  }

  checarEmail() {
    const ok = formaEmail(this.email.entrada.value);
    erroCampo(this.email.entrada, this.email.ajuda, ok ? null : t('conta.login.emailInvalido'));
    return ok;
  }

  checarRepeticao() {
    const ok = this.repetir.entrada.value === this.senha.entrada.value;
    erroCampo(this.repetir.entrada, this.repetir.ajuda, ok ? null : t('conta.login.senhaDiferente'));
    return ok;
  }

  aoDigitarSenha() {
    if (this.modo === 'criar') {
      this.senha.atualizar(this.tentou);
      if (this.tentou && this.repetir.entrada.value) this.checarRepeticao();
    } else if (this.senha.entrada.getAttribute('aria-invalid') === 'true') {
      erroCampo(this.senha.entrada, this.senha.ajuda, null, '');
    }
  }

  aoDigitarCodigo() {
    const e = this.codigo.entrada;
    if (this.modo === 'codigo') {
      e.value = e.value.replace(/\D/g, '').slice(0, 6);
      erroCampo(e, this.codigo.ajuda, null, t('conta.2fa.codigoAjuda'));
      if (e.value.length === 6 && !this.ocupado && !this.totpBloqueado) this.enviar();
    } else if (this.modo === 'recuperacao') {
      const longo = e.value.replace(/[^0-9A-Za-z]/g, '').length > 10;
      e.value = formatarRecuperacao(e.value);
      erroCampo(e, this.codigo.ajuda, longo ? t('conta.2fa.recuperacaoInvalido') : null, t('conta.2fa.recuperacaoAjuda'));
    }
  }

  mostrarSessaoEncerrada() {
    this.pararContagem();
    substituir(this.avisos, caixaAlerta('info', 'sair', t('conta.sessaoEncerrada.titulo'), t('conta.sessaoEncerrada.texto')));
  }

  pararContagem() {
    clearInterval(this.timer);
    this.timer = null;
    if (this.bloqueadoAte) {
      this.bloqueadoAte = 0;
      this.rotularBotao();
    }
  }

  mostrarErro(bruto) {
    const erro = normalizarErro(bruto);
    this.pararContagem();
    const c = this.codigo;
    if (erro.codigo === 'challenge_expired' && segundoPasso(this.modo)) this.voltar();
    if (erro.codigo === 'dois_fatores_bloqueado') {
      this.totpBloqueado = true;
      this.definirModo('recuperacao');
      substituir(this.avisos, caixaAlerta('warn', 'cadeado', t('conta.erro.dois_fatores_bloqueadoTitulo'), textoErro(erro)));
      c.entrada.focus();
      return;
    }
    if (erro.codigo === 'invalid_code') {
      erroCampo(c.entrada, c.ajuda, t('conta.erro.invalid_code'));
      c.entrada.focus();
      c.entrada.select();
      return;
    }
    if (erro.codigo === 'rate_limited') {
      this.bloquear(erro.tentarEmSecs ?? 60);
      return;
    }
    const texto = this.modo === 'criar' && erro.codigo === 'invalid_credentials' ? t('conta.login.criarFalhou') : textoErro(erro);
    substituir(this.avisos, caixaAlerta('danger', erro.codigo === 'sem_conexao' ? 'wifiOff' : 'alerta', null, texto));
    if (this.modo === 'entrar' && erro.codigo === 'invalid_credentials') {
      this.senha.entrada.focus();
      this.senha.entrada.select();
    }
  }

  // A sign-in step that fails with "unauthorized" got its session and lost it at once (the service
  // ended it while the profile was read): the form says the session ended.
  mostrarFalha(falha) {
    if (normalizarErro(falha).codigo === 'unauthorized') this.mostrarSessaoEncerrada();
    else this.mostrarErro(falha);
  }

  // "rate_limited": submits are refused until the time is over; the visible text counts down each
  // second, the text for screen readers is said once, rounded up to ten seconds.
  bloquear(segundos) {
    this.bloqueadoAte = Date.now() + segundos * 1000;
    const restante = () => Math.ceil((this.bloqueadoAte - Date.now()) / 1000);
    const visivel = h('span', { 'aria-hidden': 'true' }, t('conta.erro.rate_limited', { s: restante() }));
    const leitor = h('span', { class: 'visualmente-oculto' },
      t('conta.erro.rate_limitedLeitor', { s: Math.ceil(restante() / 10) * 10 }));
    substituir(this.avisos, caixaAlerta('warn', 'relogio', null, [visivel, leitor]));
    this.rotularBotao();
    this.timer = setInterval(() => {
      const s = restante();
      if (s > 0) {
        visivel.textContent = t('conta.erro.rate_limited', { s });
        return;
      }
      this.pararContagem();
      substituir(this.avisos);
    }, 1000);
  }

  async enviar() {
    if (this.ocupado || this.bloqueado) return;
    this.tentou = true;
    if (segundoPasso(this.modo)) return this.enviarCodigo();

    const criar = this.modo === 'criar';
    const falhas = [];
    if (!this.checarEmail()) falhas.push(this.email.entrada);
    if (criar) {
      if (!this.senha.atualizar(true)) falhas.push(this.senha.entrada);
      if (!this.checarRepeticao()) falhas.push(this.repetir.entrada);
    } else if (!this.senha.entrada.value) {
      erroCampo(this.senha.entrada, this.senha.ajuda, t('conta.erro.invalid_request'));
      falhas.push(this.senha.entrada);
    }
    if (falhas.length) {
      falhas[0].focus();
      return;
    }
    substituir(this.avisos);
    const modo = this.modo;
    this.ocupado = true;
    const restaurar = botaoOcupado(this.botao, t(criar ? 'conta.login.criando' : 'conta.login.entrando'));
    const email = this.email.entrada.value.trim();
    const senha = this.senha.entrada.value;
    let resposta = null;
    let falha = null;
    try {
      resposta = await (criar ? this.backend.cadastrar(email, senha) : this.backend.entrar(email, senha));
    } catch (e) {
      falha = e;
    }
    this.ocupado = false;
    restaurar();
    this.senha.entrada.value = '';
    this.repetir.entrada.value = '';
    if (modo === 'criar' && this.modo === 'criar') this.senha.atualizar(false);
    if (falha) {
      this.mostrarFalha(falha);
    } else if (resposta?.etapa === 'dois_fatores') {
      this.definirModo('codigo');
      this.codigo.entrada.focus();
    } else if (resposta?.etapa === 'ok') {
      this.aoEntrar(resposta.conta);
    }
    this.rotularBotao();
  }

  async enviarCodigo() {
    const c = this.codigo;
    const codigo = c.entrada.value.trim();
    const certo = this.modo === 'codigo' ? /^\d{6}$/.test(codigo) : /^[0-9A-Z]{5}-[0-9A-Z]{5}$/.test(codigo);
    if (!certo) {
      erroCampo(c.entrada, c.ajuda, t(this.modo === 'codigo' ? 'conta.2fa.codigoInvalido' : 'conta.2fa.recuperacaoInvalido'));
      c.entrada.focus();
      return;
    }
    substituir(this.avisos);
    this.ocupado = true;
    const restaurar = botaoOcupado(this.botao, t('conta.2fa.verificando'));
    let conta = null;
    let falha = null;
    try {
      conta = await this.backend.confirmarCodigo(codigo);
    } catch (e) {
      falha = e;
    }
    this.ocupado = false;
    restaurar();
    if (falha) this.mostrarFalha(falha);
    else this.aoEntrar(conta);
    this.rotularBotao();
  }

  destruir() {
    clearInterval(this.timer);
    this.timer = null;
  }
}
